#!/usr/bin/python3
"""The status page on its own in headless Chromium, with a stand-in for the
shell's injected bridge object and a fake clock and timer.

Usage: status_page_test.py PAGE [unittest args]"""

import asyncio
import datetime
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from devtools import Page, page_targets  # noqa: E402

PAGE = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "ui/index.html").resolve()
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
NOW = 1765800000000  # the fake clock's "now", ms since the epoch

# Injected before the page's own script, as the shell injects its object.
# Every call stays pending until the test answers or fails it; the interval
# timer only fires when the test ticks it.
STUB = """
(() => {
  const t = { now: %d, timers: [], calls: [], pending: [] };
  Date.now = () => t.now;
  window.setInterval = (fn, ms) => { t.timers.push({ fn, ms }); return t.timers.length; };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  t.tick = async () => { for (const x of t.timers) x.fn(); await settle(); };
  t.answer = async (i, record) => { t.pending[i].resolve(record); await settle(); };
  t.fail = async (i, error) => { t.pending[i].reject(error); await settle(); };
  window.__SORVANE__ = {
    invoke(name, args) {
      t.calls.push({ name, argc: arguments.length });
      return new Promise((resolve, reject) => t.pending.push({ resolve, reject }));
    },
  };
  window.__test = t;
})();
""" % NOW

IDS = ["status-badge", "ws-port", "connections",
       "ltspice-badge", "ltspice-path-row", "ltspice-path", "ltspice-install-row",
       "ngspice-badge", "ngspice-path-row", "ngspice-path", "ngspice-install-row",
       "sim-count", "sim-status", "last-sim-row", "last-sim-time", "version-text"]

SNAPSHOT = """
(() => {
  const out = {};
  for (const id of %s) {
    const el = document.getElementById(id);
    if (!el) { out[id] = null; continue; }
    const cs = getComputedStyle(el);
    out[id] = {
      text: el.textContent, shown: el.getClientRects().length > 0, elements: el.childElementCount,
      color: cs.color, background: cs.backgroundColor, font: cs.fontFamily, size: cs.fontSize,
      animation: cs.animationName, duration: cs.animationDuration, iterations: cs.animationIterationCount,
    };
  }
  return out;
})()
""" % json.dumps(IDS)

GREEN, AMBER, BLUE, WHITE = "rgb(34, 197, 94)", "rgb(234, 179, 8)", "rgb(59, 130, 246)", "rgb(255, 255, 255)"
GREEN_BG, AMBER_BG, NO_BG = "rgba(34, 197, 94, 0.2)", "rgba(234, 179, 8, 0.2)", "rgba(0, 0, 0, 0)"


def record(**changes):
    r = {"ltspice_path": None, "ltspice_available": False, "ngspice_path": None, "ngspice_available": False,
         "is_simulating": False, "ws_connections": 0, "simulation_count": 0, "last_simulation_time": None,
         "ws_port": 9347, "version": "1.0.0"}
    r.update(changes)
    return r


class Browser:
    proc = None
    port = None
    profile = None

    @classmethod
    def start(cls):
        cls.profile = tempfile.mkdtemp(prefix="sorvane-chromium-")
        env = dict(os.environ, TZ="UTC", LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        cls.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--lang=en-US", "--window-size=400,500", "--remote-debugging-port=0",
             f"--user-data-dir={cls.profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        port_file = pathlib.Path(cls.profile) / "DevToolsActivePort"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if port_file.exists():
                lines = port_file.read_text().split()
                if lines:
                    cls.port = int(lines[0])
                    break
            if cls.proc.poll() is not None:
                raise RuntimeError("chromium ended at start")
            time.sleep(0.1)
        else:
            raise RuntimeError("chromium did not open its debugging port")

    @classmethod
    def stop(cls):
        if cls.proc:
            cls.proc.terminate()
            try:
                cls.proc.wait(20)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        if cls.profile:
            shutil.rmtree(cls.profile, ignore_errors=True)


def setUpModule():
    Browser.start()


def tearDownModule():
    Browser.stop()


class PageTest(unittest.IsolatedAsyncioTestCase):
    stub = STUB

    async def asyncSetUp(self):
        self.page = await Page.connect(page_targets(Browser.port)[0]["webSocketDebuggerUrl"])
        await self.page.send("Page.enable")
        await self.page.send("Runtime.enable")
        script = None
        if self.stub:
            script = (await self.page.send("Page.addScriptToEvaluateOnNewDocument", source=self.stub))["identifier"]
        await self.page.send("Page.navigate", url=PAGE.as_uri())
        await self.page.wait_for(f"document.readyState === 'complete' && location.href === {json.dumps(PAGE.as_uri())}")
        if script:
            await self.page.send("Page.removeScriptToEvaluateOnNewDocument", identifier=script)
            await self.page.wait_for("window.__test && __test.calls.length === 1")
        self.page.events.clear()

    async def asyncTearDown(self):
        await self.page.close()

    async def snap(self):
        return await self.page.evaluate(SNAPSHOT)

    async def answer(self, i, rec):
        await self.page.evaluate(f"__test.answer({i}, {json.dumps(rec)})")
        return await self.snap()

    async def tick_and_answer(self, rec):
        n = await self.page.evaluate("__test.tick().then(() => __test.calls.length)")
        return await self.answer(n - 1, rec)

    def failures_logged(self):
        return [c for c in self.page.console_calls()
                if c["args"] and c["args"][0].get("value") == "Failed to get agent status:"]

    def assertInitial(self, s):
        self.assertEqual((s["status-badge"]["text"], s["status-badge"]["color"], s["status-badge"]["background"]),
                         ("Running", GREEN, GREEN_BG))
        self.assertEqual(s["ws-port"]["text"], "9347")
        self.assertEqual(s["connections"]["text"], "0")
        for sim in ("ltspice", "ngspice"):
            self.assertEqual(s[f"{sim}-badge"]["text"], "Checking...")
            self.assertEqual(s[f"{sim}-badge"]["background"], NO_BG)
            self.assertFalse(s[f"{sim}-path-row"]["shown"])
            self.assertFalse(s[f"{sim}-install-row"]["shown"])
            self.assertEqual(s[f"{sim}-path"]["text"], "")
        self.assertEqual(s["sim-count"]["text"], "0")
        self.assertEqual((s["sim-status"]["text"], s["sim-status"]["color"]), ("Idle", WHITE))
        self.assertFalse(s["last-sim-row"]["shown"])
        self.assertEqual(s["last-sim-time"]["text"], "-")
        self.assertEqual(s["version-text"]["text"], "Version 1.0.0")


class InitialContent(PageTest):
    async def test_before_the_first_answer(self):
        self.assertInitial(await self.snap())
        calls = await self.page.evaluate("__test.calls")
        self.assertEqual(calls, [{"name": "get_agent_status", "argc": 1}])
        self.assertEqual(await self.page.evaluate("__test.timers.map((t) => t.ms)"), [2000])

    async def test_document_texts_and_links(self):
        doc = await self.page.evaluate("""(() => ({
          lang: document.documentElement.lang, charset: document.characterSet, title: document.title,
          viewport: document.querySelector('meta[name=viewport]').content,
          heading: document.querySelector('h1').textContent.trim(),
          body: document.body.textContent.replace(/\s+/g, ' '),
          headers: [...document.querySelectorAll('.card-header')].map((h) => [h.textContent, getComputedStyle(h).textTransform]),
          external: [...document.querySelectorAll('script[src],link[href],img,iframe')].length,
          links: [...document.querySelectorAll('a')].map((a) => [a.textContent, a.protocol, a.target, a.rel]),
          code: document.querySelector('#ngspice-install-row code').textContent,
        }))()""")
        self.assertEqual((doc["lang"], doc["charset"], doc["title"]), ("en", "UTF-8", "Sorvane Agent"))
        self.assertEqual(doc["viewport"].replace(" ", ""), "width=device-width,initial-scale=1.0")
        self.assertEqual(doc["heading"], "Sorvane Agent")
        self.assertEqual(doc["external"], 0)
        for text in ("Server Status", "WebSocket Port", "Active Connections", "Simulations Run", "Current Status",
                     "Keep this application running in the background to enable local SPICE simulations from Sorvane.",
                     "Status updates every 2 seconds"):
            self.assertIn(text, doc["body"])
        self.assertEqual(doc["links"], [
            ["Download from Analog Devices →", "https:", "_blank", "noopener noreferrer"],
            ["Or download from ngspice.sourceforge.io →", "https:", "_blank", "noopener noreferrer"]])
        self.assertEqual(doc["code"], "brew install ngspice")
        self.assertEqual(doc["headers"], [[h, "uppercase"] for h in
                                          ("Server Status", "LTspice", "ngspice", "Simulation Stats")])

    async def test_heading_icon_and_look(self):
        look = await self.page.evaluate("""(() => {
          const box = document.querySelector('h1 .logo'), svg = box.querySelector('svg');
          const cs = getComputedStyle(box), body = getComputedStyle(document.body);
          return {
            box: [box.getBoundingClientRect().width, box.getBoundingClientRect().height, cs.backgroundColor, cs.borderRadius],
            svg: [svg.getBoundingClientRect().width, svg.getAttribute('viewBox'), svg.getAttribute('stroke'),
                  svg.getAttribute('stroke-width'), svg.getAttribute('stroke-linecap'), svg.getAttribute('stroke-linejoin'),
                  svg.getAttribute('fill')],
            shapes: [...svg.children].map((e) => [e.tagName, e.getAttribute('points')]),
            body: [body.backgroundColor, body.color, body.userSelect, body.padding],
            h1: [getComputedStyle(document.querySelector('h1')).fontSize, getComputedStyle(document.querySelector('h1')).fontWeight],
          };
        })()""")
        self.assertEqual(look["box"], [24, 24, GREEN, "4px"])
        self.assertEqual(look["svg"], [16, "0 0 24 24", "#fff", "2", "round", "round", "none"])
        self.assertEqual(look["shapes"], [["polygon", "12 2 2 7 12 12 22 7 12 2"],
                                          ["polyline", "2 12 12 17 22 12"], ["polyline", "2 17 12 22 22 17"]])
        # 20 px all round, and room beneath the content for the fixed footer.
        self.assertEqual(look["body"], ["rgb(26, 26, 26)", "rgb(224, 224, 224)", "none", "20px 20px 56px"])
        self.assertEqual(look["h1"], ["18px", "600"])


class Footer(PageTest):
    async def test_the_last_of_the_content_scrolls_clear_of_the_fixed_footer(self):
        # As much as the page ever shows: both install hints and the last simulation.
        await self.answer(0, record(last_simulation_time=NOW - 120_000))
        where = await self.page.evaluate("""(() => {
          window.scrollTo(0, document.documentElement.scrollHeight);
          const footer = document.querySelector('.footer'), box = footer.getBoundingClientRect();
          const cards = document.querySelectorAll('.card');
          return {
            scrolled: window.scrollY > 0, position: getComputedStyle(footer).position,
            footer: [box.left, document.documentElement.clientWidth - box.right,
                     document.documentElement.clientHeight - box.bottom],
            gap_below_last_card: box.top - cards[cards.length - 1].getBoundingClientRect().bottom,
            gap_below_the_hint: box.top - document.querySelector('.refresh-hint').getBoundingClientRect().bottom,
          };
        })()""")
        self.assertTrue(where["scrolled"], "the 400 x 500 window scrolls")
        self.assertEqual(where["position"], "fixed")
        self.assertEqual(where["footer"], [20, 20, 20])
        self.assertGreater(where["gap_below_the_hint"], 0)
        self.assertGreater(where["gap_below_last_card"], where["gap_below_the_hint"])


class WithoutBridge(PageTest):
    stub = None

    async def test_script_stops_and_initial_content_stays(self):
        await asyncio.sleep(0.3)
        self.assertInitial(await self.snap())


class Simulators(PageTest):
    async def test_both_missing(self):
        s = await self.answer(0, record())
        for sim in ("ltspice", "ngspice"):
            self.assertEqual((s[f"{sim}-badge"]["text"], s[f"{sim}-badge"]["color"], s[f"{sim}-badge"]["background"]),
                             ("Not Installed", AMBER, AMBER_BG))
            self.assertFalse(s[f"{sim}-path-row"]["shown"])
            self.assertTrue(s[f"{sim}-install-row"]["shown"])
        self.assertIn("LTspice must be installed separately.", s["ltspice-install-row"]["text"])
        self.assertIn("ngspice must be installed separately.", s["ngspice-install-row"]["text"])
        self.assertEqual((s["sim-status"]["text"], s["sim-status"]["color"]), ("Idle", GREEN))
        self.assertEqual(s["status-badge"]["text"], "Running")

    async def test_one_found_then_the_other_at_a_later_update(self):
        path = "/Applications/LTspice.app/Contents/MacOS/LTspice"
        s = await self.answer(0, record(ltspice_path=path, ltspice_available=True, ws_connections=2,
                                        simulation_count=7, ws_port=1234, version="9.8.7"))
        self.assertEqual((s["ltspice-badge"]["text"], s["ltspice-badge"]["color"], s["ltspice-badge"]["background"]),
                         ("Available", GREEN, GREEN_BG))
        self.assertTrue(s["ltspice-path-row"]["shown"])
        self.assertFalse(s["ltspice-install-row"]["shown"])
        self.assertEqual(s["ltspice-path"]["text"], path)
        self.assertEqual((s["ltspice-path"]["size"], s["ltspice-path"]["color"]), ("11px", "rgb(102, 102, 102)"))
        self.assertTrue(s["ltspice-path"]["font"].endswith("monospace"))
        self.assertEqual(s["ngspice-badge"]["text"], "Not Installed")
        self.assertTrue(s["ngspice-install-row"]["shown"])
        self.assertEqual((s["connections"]["text"], s["sim-count"]["text"], s["ws-port"]["text"],
                          s["version-text"]["text"]), ("2", "7", "1234", "Version 9.8.7"))

        s = await self.tick_and_answer(record(ltspice_path=path, ltspice_available=True,
                                              ngspice_path="/usr/bin/ngspice", ngspice_available=True))
        self.assertEqual(s["ngspice-badge"]["text"], "Available")
        self.assertEqual(s["ngspice-path"]["text"], "/usr/bin/ngspice")
        self.assertTrue(s["ngspice-path-row"]["shown"])
        self.assertFalse(s["ngspice-install-row"]["shown"])
        self.assertEqual(s["connections"]["text"], "0")

    async def test_markup_in_a_path_is_shown_as_text(self):
        path = '/opt/<b id="x">bold</b><img src=x onerror="window.__pwned=1">&amp;'
        s = await self.answer(0, record(ngspice_path=path, ngspice_available=True, version="<i>1</i>"))
        self.assertEqual(s["ngspice-path"]["text"], path)
        self.assertEqual(s["ngspice-path"]["elements"], 0)
        self.assertEqual(s["version-text"]["text"], "Version <i>1</i>")
        self.assertEqual(s["version-text"]["elements"], 0)
        await asyncio.sleep(0.2)
        self.assertIsNone(await self.page.evaluate("window.__pwned"))

    async def test_long_path_wraps_inside_the_card(self):
        path = "/" + "x" * 400 + "/ngspice"
        await self.answer(0, record(ltspice_path=path, ltspice_available=True))
        fit = await self.page.evaluate("""(() => {
          const p = document.getElementById('ltspice-path'), card = p.closest('.card');
          return [p.scrollWidth <= p.clientWidth, card.getBoundingClientRect().width <= 360,
                  document.documentElement.scrollWidth <= window.innerWidth, p.getClientRects()[0].height > 40];
        })()""")
        self.assertEqual(fit, [True, True, True, True])


class CurrentStatus(PageTest):
    async def test_running_pulses_then_idle(self):
        s = await self.answer(0, record(is_simulating=True))
        st = s["sim-status"]
        self.assertEqual((st["text"], st["color"], st["animation"], st["duration"], st["iterations"]),
                         ("Running", BLUE, "pulse", "2s", "infinite"))
        frames = await self.page.evaluate("""(() => {
          for (const sheet of document.styleSheets) for (const rule of sheet.cssRules)
            if (rule.type === CSSRule.KEYFRAMES_RULE && rule.name === 'pulse')
              return [...rule.cssRules].map((k) => [k.keyText, k.style.opacity]);
        })()""")
        self.assertCountEqual(frames, [["0%, 100%", "1"], ["50%", "0.5"]])
        s = await self.tick_and_answer(record(is_simulating=False, simulation_count=1, last_simulation_time=NOW))
        st = s["sim-status"]
        self.assertEqual((st["text"], st["color"], st["animation"]), ("Idle", GREEN, "none"))
        self.assertEqual(s["sim-count"]["text"], "1")

    async def test_timer_does_not_wait_and_each_answer_applies_on_arrival(self):
        await self.page.evaluate("__test.tick()")
        await self.page.evaluate("__test.tick()")
        self.assertEqual(await self.page.evaluate("__test.calls.length"), 3)
        s = await self.answer(2, record(ws_connections=5))
        self.assertEqual(s["connections"]["text"], "5")
        s = await self.answer(0, record(ws_connections=3))
        self.assertEqual(s["connections"]["text"], "3")
        s = await self.answer(1, record(ws_connections=4))
        self.assertEqual(s["connections"]["text"], "4")


class LastSimulation(PageTest):
    async def test_relative_time_table(self):
        sec, minute, hour = 1000, 60_000, 3_600_000
        day_ago = NOW - 24 * hour
        date = datetime.datetime.fromtimestamp(day_ago / 1000, datetime.timezone.utc)
        cases = [
            (None, None), (0, None),
            (NOW - 30 * sec, "Just now"), (NOW - 59_900, "Just now"), (NOW - 60 * sec, "1m ago"),
            (NOW - 59 * minute - 59 * sec, "59m ago"), (NOW - 60 * minute, "1h ago"),
            (NOW - 23 * hour - 59 * minute, "23h ago"), (day_ago, f"{date.month}/{date.day}/{date.year}"),
            (NOW + 5 * minute, "Just now"), (NOW - 1, "Just now"), (NOW - 59_999, "Just now"),
        ]
        for i, (moment, expected) in enumerate(cases):
            with self.subTest(moment=moment):
                rec = record(last_simulation_time=moment)
                s = await (self.answer(0, rec) if i == 0 else self.tick_and_answer(rec))
                if expected is None:
                    self.assertFalse(s["last-sim-row"]["shown"])
                else:
                    self.assertTrue(s["last-sim-row"]["shown"])
                    self.assertEqual(s["last-sim-time"]["text"], expected)

    async def test_text_advances_while_the_moment_stays(self):
        rec = record(last_simulation_time=NOW - 10_000)
        s = await self.answer(0, rec)
        self.assertEqual(s["last-sim-time"]["text"], "Just now")
        await self.page.evaluate(f"__test.now = {NOW + 2 * 60_000}")
        s = await self.tick_and_answer(rec)
        self.assertEqual(s["last-sim-time"]["text"], "2m ago")
        await self.page.evaluate(f"__test.now = {NOW + 3 * 3_600_000}")
        s = await self.tick_and_answer(rec)
        self.assertEqual(s["last-sim-time"]["text"], "3h ago")


class FailingBridge(PageTest):
    async def wait_logged(self, n):
        deadline = time.monotonic() + 10
        while len(self.failures_logged()) < n and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        return self.failures_logged()

    async def test_failing_from_the_start_keeps_the_initial_content(self):
        await self.page.evaluate("__test.fail(0, 'bridge down')")
        for _ in range(3):
            n = await self.page.evaluate("__test.tick().then(() => __test.calls.length)")
            await self.page.evaluate(f"__test.fail({n - 1}, new Error('bridge down'))")
        logged = await self.wait_logged(4)
        self.assertEqual(len(logged), 4)
        self.assertEqual(len(self.page.console_calls()), 4)
        self.assertTrue(all(c["type"] == "error" for c in logged))
        self.assertIn("bridge down", json.dumps(logged[0]["args"][1]))
        self.assertInitial(await self.snap())

    async def test_failures_after_a_success_keep_the_last_values(self):
        good = await self.answer(0, record(ltspice_path="/l", ltspice_available=True, ws_connections=1,
                                           is_simulating=True, last_simulation_time=NOW - 120_000))
        # A rejected call, an answer that cannot be applied, and one that breaks half-way.
        n = await self.page.evaluate("__test.tick().then(() => __test.calls.length)")
        await self.page.evaluate(f"__test.fail({n - 1}, 'command not found')")
        n = await self.page.evaluate("__test.tick().then(() => __test.calls.length)")
        await self.page.evaluate(f"__test.answer({n - 1}, null)")
        await self.page.evaluate(f"__test.now = {NOW + 3_600_000}")
        n = await self.page.evaluate("__test.tick().then(() => __test.calls.length)")
        await self.page.evaluate(
            f"__test.answer({n - 1}, Object.defineProperty({json.dumps(record(ws_connections=9, ws_port=1, version='2'))},"
            " 'last_simulation_time', {get() { throw new Error('bad record'); }}))")
        logged = await self.wait_logged(3)
        self.assertEqual(len(logged), 3)
        after = await self.snap()
        self.assertEqual(after, good)


if __name__ == "__main__":
    unittest.main(verbosity=2)
