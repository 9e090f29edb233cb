#!/usr/bin/python3
"""The status page inside the real program: reads the live DOM of the status
window through QtWebEngine's remote debugging port.

Usage: status_window_test.py PROGRAM [unittest args]"""

import asyncio
import os
import pathlib
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
import agent_gui  # noqa: E402
import websockets  # noqa: E402
from agent_gui import Session  # noqa: E402
from devtools import Page  # noqa: E402

PROGRAM = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build/sorvane-agent").resolve()
ORIGIN = "http://localhost:3000"


def text_of(id_):
    return f"document.getElementById('{id_}') && document.getElementById('{id_}').textContent"


class StatusWindow(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        # A stand-in LTspice on PATH, so detection finds one at start-up.
        cls.bin = tempfile.mkdtemp(prefix="sorvane-bin-")
        cls.ltspice = os.path.join(cls.bin, "ltspice")
        with open(cls.ltspice, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(cls.ltspice, 0o755)
        cls.agent = Session(str(PROGRAM))
        try:
            cls.agent.start_display()
            cls.agent.start_agent(log="info", path_prefix=cls.bin)
            cls.page_url = cls.agent.page_url()
        except Exception:
            cls.agent.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        os.unlink(cls.ltspice)
        os.rmdir(cls.bin)

    async def asyncSetUp(self):
        self.page = await Page.connect(self.page_url)

    async def asyncTearDown(self):
        await self.page.close()

    async def wait_text(self, id_, expected, timeout=20):
        await self.page.wait_for(f"({text_of(id_)}) === {expected!r}", timeout=timeout)

    async def test_simulator_found_at_start_up_is_available_with_its_path(self):
        await self.wait_text("ltspice-badge", "Available")
        self.assertEqual(await self.page.evaluate(text_of("ltspice-path")), self.ltspice)
        self.assertTrue(await self.page.evaluate(
            "document.getElementById('ltspice-path-row').getClientRects().length > 0"))
        self.assertFalse(await self.page.evaluate(
            "document.getElementById('ltspice-install-row').getClientRects().length > 0"))
        self.assertEqual(await self.page.evaluate(text_of("ws-port")), "9347")
        self.assertEqual(await self.page.evaluate(text_of("version-text")), "Version 1.0.0")
        self.assertEqual(await self.page.evaluate(text_of("status-badge")), "Running")

    async def test_active_connections_follow_websocket_clients(self):
        await self.wait_text("connections", "0")
        first = await websockets.connect("ws://127.0.0.1:9347", origin=ORIGIN)
        started = time.monotonic()
        # The page polls every 2 s; the wait is generous for a loaded machine.
        await self.wait_text("connections", "1")
        print(f"\n'Active Connections' followed the client after {time.monotonic() - started:.2f} s",
              file=sys.stderr)
        second = await websockets.connect("ws://127.0.0.1:9347", origin=ORIGIN)
        await self.wait_text("connections", "2")
        await first.close()
        await self.wait_text("connections", "1")
        await second.close()
        await self.wait_text("connections", "0")

    async def test_unknown_commands_fail_with_command_not_found(self):
        for name in ("GET_AGENT_STATUS", "get_agent_statuS", "get_agent_statu", "nothing"):
            with self.subTest(name=name):
                outcome = await self.page.evaluate(
                    f"window.__SORVANE__.invoke({name!r}).then(() => 'resolved', (e) => 'rejected: ' + String(e))")
                self.assertTrue(outcome.startswith("rejected: "), outcome)
                self.assertIn("not found", outcome.lower())
        record = await self.page.evaluate("window.__SORVANE__.invoke('get_agent_status', {x: 1})")
        self.assertEqual(list(record), ["ltspice_path", "ltspice_available", "ngspice_path", "ngspice_available",
                                        "is_simulating", "ws_connections", "simulation_count",
                                        "last_simulation_time", "ws_port", "version"])


if __name__ == "__main__":
    agent_gui.own_agent_port()
    unittest.main(verbosity=2)
