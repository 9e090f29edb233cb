"""A simulation that runs for minutes, and what the tests of the agent's end
look at: the processes left and the run folders left."""

import asyncio
import json
import os
import signal
import threading

import websockets

# Many tiny steps: runs for minutes unless stopped.
SLOW = "slow\nV1 in 0 SIN(0 1 1k)\nR1 in out 1k\nC1 out 0 1u\n.save v(out)\n.tran 1n 100 0 1n\n.end\n"
RUN_FOLDER_PREFIX = "sorvane-ngspice-"


def start_long_run(port):
    """Handshakes and asks for the slow simulation on a thread of its own;
    returns the thread and the list its replies go to."""
    replies = []

    async def simulate():
        async with websockets.connect(f"ws://127.0.0.1:{port}", origin="http://localhost:3000") as ws:
            await ws.send(json.dumps({"id": "h", "type": "handshake", "origin": "http://localhost:3000",
                                      "version": "1.0", "timestamp": 1}))
            replies.append(json.loads(await ws.recv()))
            await ws.send(json.dumps({"id": "slow", "type": "simulate", "netlist": SLOW, "simulator": "ngspice",
                                      "timestamp": 1}))
            async for message in ws:
                replies.append(json.loads(message))

    def run():
        try:
            asyncio.run(simulate())
        except (OSError, websockets.exceptions.WebSocketException):
            pass  # the agent ended

    client = threading.Thread(target=run, daemon=True)
    client.start()
    return client, replies


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()


def running(pid):
    """Whether the process exists and has not ended (a zombie has)."""
    stat = _stat(pid)
    return stat is not None and stat[1][0] != "Z"


def children_named(parent, name):
    """Process ids of the running (not yet ended) children of `parent` called `name`."""
    found = []
    for entry in os.listdir("/proc"):
        stat = _stat(entry) if entry.isdigit() else None
        if stat and stat[0] == name and int(stat[1][1]) == parent and stat[1][0] != "Z":
            found.append(int(entry))
    return found


def group_members(pgid):
    """Process ids of the running processes of process group `pgid`."""
    found = []
    for entry in os.listdir("/proc"):
        stat = _stat(entry) if entry.isdigit() else None
        if stat and int(stat[1][2]) == pgid and stat[1][0] != "Z":
            found.append(int(entry))
    return found


def run_folders(tmp):
    return [f for f in os.listdir(tmp) if f.startswith(RUN_FOLDER_PREFIX)]


def default_exit_signals():
    """For a child's preexec_fn: SIGINT, SIGTERM and SIGHUP as a terminal
    gives them, whatever this process inherited (a background job has SIGINT
    ignored, which the agent would keep)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
