"""The headless agent under hostile local load keeps serving.

Usage: hostile_load_test.py <sorvane-headless> <scenario>
  descriptor_flood   idle TCP connections past the agent's open-file limit
  stalled_upgrades   upgrade requests that stop halfway
  busy_flood         large simulates sent while busy, never read
"""
import asyncio
import json
import os
import resource
import select
import socket
import stat
import struct
import sys
import tempfile
import time

import websockets

from agent_process import Agent, free_port

ORIGIN = "http://localhost:3000"


async def handshake_and_ping(port):
    """A page's first steps: upgrade, handshake, ping. Returns the pong."""
    async with websockets.connect(f"ws://127.0.0.1:{port}", origin=ORIGIN, open_timeout=20) as ws:
        await ws.send(json.dumps({"id": "h", "type": "handshake", "origin": ORIGIN, "version": "1",
                                  "timestamp": 1}))
        hello = json.loads(await asyncio.wait_for(ws.recv(), 20))
        assert hello["type"] == "handshake_response" and hello["success"] is True, hello
        await ws.send(json.dumps({"id": "p", "type": "ping", "timestamp": 1}))
        pong = json.loads(await asyncio.wait_for(ws.recv(), 20))
        assert pong["type"] == "pong", pong
        return pong


def closed_by_peer(sock):
    """True once the agent has closed its end (without blocking)."""
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True


def descriptor_flood(exe):
    port = free_port()
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (300, 300))
    agent = Agent(exe, port, preexec_fn=limit)
    flood = []
    try:
        agent.wait_for(f"WebSocket server listening on 127.0.0.1:{port}")
        for _ in range(400):
            flood.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        line = agent.wait_for("Too many open files", timeout=30)
        assert " error sorvane_agent::websocket: " in line, line
        time.sleep(1.0)  # the agent retries meanwhile, without a line per retry
        assert len(agent.matching("Too many open files")) == 1, agent.matching("Too many open files")
        for s in flood:
            s.close()
        flood.clear()
        pong = asyncio.run(handshake_and_ping(port))
        assert pong["status"] == "ready", pong
        assert agent.proc.poll() is None
    finally:
        for s in flood:
            s.close()
        agent.stop()


def stalled_upgrades(exe):
    port = free_port()
    agent = Agent(exe, port)
    stalled = []
    try:
        agent.wait_for(f"WebSocket server listening on 127.0.0.1:{port}")
        started = time.monotonic()
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")  # and nothing more
            stalled.append(s)
        asyncio.run(handshake_and_ping(port))
        time.sleep(max(0.0, 8.0 - (time.monotonic() - started)))
        assert not any(closed_by_peer(s) for s in stalled), "an upgrade was cut before its time limit"
        deadline = started + 20
        open_ones = list(stalled)
        while open_ones and time.monotonic() < deadline:
            open_ones = [s for s in open_ones if not closed_by_peer(s)]
            time.sleep(0.1)
        assert not open_ones, f"{len(open_ones)} stalled upgrades still open after 20 s"
        assert len(agent.matching("Connection error: WebSocket upgrade failed")) >= 100
        asyncio.run(handshake_and_ping(port))
    finally:
        for s in stalled:
            s.close()
        agent.stop()


def ws_frame(payload, opcode=1):
    """A masked client frame (a zero mask leaves the payload as it is)."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def raw_client(port):
    """An upgraded connection on a plain socket, for a client that never reads."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: {ORIGIN}\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        assert chunk, "the agent closed during the upgrade"
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return s


def simulate_text(request_id, netlist):
    return json.dumps({"id": request_id, "type": "simulate", "netlist": netlist, "simulator": "ngspice",
                       "timestamp": 1}).encode()


def busy_flood(exe):
    with tempfile.TemporaryDirectory() as stubs:
        # The gate lies in the run folder, the one folder the confined stub sees.
        ngspice = os.path.join(stubs, "ngspice")
        with open(ngspice, "w") as f:
            f.write('#!/bin/sh\nwhile [ ! -e "${2%/*}/go" ]; do sleep 0.05; done\nexit 1\n')
        os.chmod(ngspice, os.stat(ngspice).st_mode | stat.S_IEXEC)
        port = free_port()
        agent = Agent(exe, port, env={"PATH": stubs + os.pathsep + os.environ["PATH"]})
        gate = None
        try:
            agent.wait_for(f"ngspice detected at: {ngspice}")
            hog = raw_client(port)
            hog.sendall(ws_frame(json.dumps({"id": "h", "type": "handshake", "origin": ORIGIN, "version": "1",
                                             "timestamp": 1}).encode()))
            hog.sendall(ws_frame(simulate_text("holder", "hold\n.end\n")))
            created = "Created temp directory for ngspice: "
            folder = agent.wait_for(created).split(created, 1)[1]
            gate = os.path.join(folder, "go")
            agent.wait_for("ngspice process started with PID: ")

            netlist = "flood\n" + ("* " + "x" * 1021 + "\n") * 1024 + ".end\n"  # about 1 MiB
            idle_kib = agent.resident_kib()
            total = 0
            for i in range(1000):
                frame = ws_frame(simulate_text(f"f{i}", netlist))
                hog.sendall(frame)
                total += len(frame)
            # Let the agent handle what is still in flight, then look at its peak size.
            time.sleep(2.0)
            grown = (agent.peak_kib() - idle_kib) * 1024
            print(f"sent {total / 2**20:.0f} MiB; peak resident size grew by {grown / 2**20:.1f} MiB")
            assert grown < total / 20, f"resident memory grew by {grown / 2**20:.1f} MiB"
            # Still serving others while the flooding connection stays unread.
            pong = asyncio.run(handshake_and_ping(port))
            assert pong["status"] == "busy", pong
            open(gate, "w").close()
            agent.wait_for("Simulation failed with ngspice", timeout=30)
            hog.close()
        finally:
            try:
                if gate:
                    open(gate, "w").close()
            except OSError:
                pass  # the run is over and its folder gone
            agent.stop()


if __name__ == "__main__":
    {"descriptor_flood": descriptor_flood, "stalled_upgrades": stalled_upgrades,
     "busy_flood": busy_flood}[sys.argv[2]](sys.argv[1])
    print(f"{sys.argv[2]}: all checks passed")
