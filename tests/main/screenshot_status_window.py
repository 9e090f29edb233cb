#!/usr/bin/python3
"""Writes a PNG of the running status window under Xvfb, to look at by eye.

Usage: screenshot_status_window.py PROGRAM OUTPUT.png"""

import asyncio
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from agent_gui import Session, own_agent_port, wait_for  # noqa: E402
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
    own_agent_port()
    with Session(str(program)) as agent:
        agent.start_display()
        agent.start_agent(log="info")
        asyncio.run(wait_until_filled(agent.page_url()))
        window = wait_for(agent.main_windows, what="the status window")[0]["id"]
        output.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", window, str(output)], check=True, timeout=60, env=agent.env)
        print(f"wrote {output}")


if __name__ == "__main__":
    main()
