#!/usr/bin/python3
"""Writes a PNG of the running status window under Xvfb, to look at by eye.

Usage: screenshot_status_window.py PROGRAM OUTPUT.png"""

import asyncio
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from agent_under_xvfb import AgentUnderXvfb  # noqa: E402
from devtools import Page  # noqa: E402


async def wait_until_filled(url):
    page = await Page.connect(url)
    try:
        # The first answer has replaced "Checking..." and the page has painted.
        await page.wait_for("document.getElementById('ngspice-badge').textContent !== 'Checking...'", timeout=60)
        await page.evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
    finally:
        await page.close()


def main():
    program, output = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    agent = AgentUnderXvfb(program)
    try:
        url = agent.start()
        asyncio.run(wait_until_filled(url))
        window = agent.window_id()
        if window is None:
            raise RuntimeError("no window named 'Sorvane Agent'")
        output.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", window, str(output)], check=True, timeout=60,
                       env=dict(os.environ, DISPLAY=agent.display))
        print(f"wrote {output}")
    finally:
        agent.stop()


if __name__ == "__main__":
    main()
