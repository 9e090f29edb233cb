"""Headless Chromium loads a page from http://localhost:3000 that runs a
simulation through the agent on 127.0.0.1:9347; the outcome is read from the
page through the DevTools protocol."""
import asyncio
import functools
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

from agent_process import Agent

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def wait_until_free(port, timeout=120):
    """Another test (or agent) on this machine may hold the fixed port for a while."""
    deadline = time.time() + timeout
    while True:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return
            except OSError:
                if time.time() > deadline:
                    raise
        time.sleep(0.5)


def serve_page():
    wait_until_free(3000)
    handler = functools.partial(QuietHandler, directory=os.path.join(HERE, "page"))
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 3000), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def page_target(debug_port, deadline):
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{debug_port}/json/list", timeout=5) as r:
                for target in json.load(r):
                    if target.get("type") == "page" and target.get("url", "").startswith("http://localhost:3000"):
                        return target["webSocketDebuggerUrl"]
        except OSError:
            pass
        time.sleep(0.2)
    raise AssertionError("Chromium did not open the test page")


async def read_outcome(debugger_url, deadline):
    async with websockets.connect(debugger_url, max_size=None) as dev:
        n = 0
        while time.time() < deadline:
            n += 1
            await dev.send(json.dumps({"id": n, "method": "Runtime.evaluate",
                                       "params": {"expression": "window.outcome", "returnByValue": True}}))
            while True:
                reply = json.loads(await asyncio.wait_for(dev.recv(), 30))
                if reply.get("id") == n:
                    break
            value = reply.get("result", {}).get("result", {}).get("value")
            if value:
                return json.loads(value)
            await asyncio.sleep(0.2)
    raise AssertionError("the page reported no outcome in time")


def main(exe):
    wait_until_free(9347)
    agent = Agent(exe, 9347)
    page_server = serve_page()
    profile = tempfile.mkdtemp(prefix="sorvane-chromium-")
    debug_port = free_port()
    browser = None
    try:
        agent.wait_for("WebSocket server listening on 127.0.0.1:9347")
        agent.wait_for("ngspice detected at: ")
        browser = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", f"--remote-debugging-port={debug_port}",
             "http://localhost:3000/index.html"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 120
        outcome = asyncio.run(read_outcome(page_target(debug_port, deadline), deadline))
        print("page outcome:", outcome)
        assert outcome.get("origin") == "http://localhost:3000", outcome
        assert outcome.get("seen") == ["handshake_response"] + ["simulation_progress", "simulation_result"] * 2, outcome
        assert outcome["success"] is True and outcome["requestId"] == "sim-1", outcome
        assert outcome["points"] > 100 and abs(outcome["last"] - 0.9933) < 0.01, outcome
        # The large result: one message of about 75 MB, parsed whole by the page.
        large = outcome["large"]
        assert large["success"] is True and large["requestId"] == "sim-2", large
        assert large["points"] > 20000 and large["traces"] == 202 and large["full"] is True, large
        assert 0 <= large["last"] <= 1, large
        agent.wait_for("Handshake successful from: http://localhost:3000")
    finally:
        if browser:
            browser.terminate()
            try:
                browser.wait(timeout=20)
            except subprocess.TimeoutExpired:
                browser.kill()
        page_server.shutdown()
        agent.stop()
        shutil.rmtree(profile, ignore_errors=True)
    print("browser: all checks passed")


if __name__ == "__main__":
    main(sys.argv[1])
