"""Runs the real program on an X server of its own (Xvfb) with trayer as the
tray host, and drives it from outside: xwininfo/xdotool for windows and tray,
an X client message for closing, the web engine's DevTools port for the page."""

import asyncio
import base64
import contextlib
import ctypes
import ctypes.util
import fcntl
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

from long_run import default_exit_signals

SCREEN_W, SCREEN_H = 1280, 800
TITLE = "Sorvane Agent"
LINE = re.compile(r"^(\s*)(0x[0-9a-f]+) (\".*?\"|\(has no name\)): \((.*?)\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)")


def isolate_network():
    """Moves this process into a network namespace of its own (when allowed),
    so that port 9347 belongs to this test alone."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    req = struct.pack("16sH14s", b"lo", 0, b"")
    flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, req))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS, IFF_UP
    s.close()
    return True


AGENT_PORT = 9347


def own_agent_port():
    """Makes port 9347 this test's own: a network namespace of its own when the
    system allows one, otherwise the port must be free here, or the test would
    talk to whatever holds it (a running agent, say). Call before starting
    anything."""
    if isolate_network():
        return
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", AGENT_PORT))
        except OSError as e:
            raise SystemExit(f"port {AGENT_PORT} is taken ({e.strerror}), perhaps by a running agent, and this test "
                             "cannot have a network namespace of its own (that needs root or user namespaces); "
                             f"stop whatever listens on 127.0.0.1:{AGENT_PORT} and run the test again") from None
    print(f"note: no network namespace; port {AGENT_PORT} of this machine is used", file=sys.stderr)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=40.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


class Session:
    def __init__(self, agent_path):
        self.agent_path = agent_path
        self.procs = []
        self.tmp = tempfile.TemporaryDirectory(prefix="sorvane-gui-")
        self.agent = None
        self.stderr_path = os.path.join(self.tmp.name, "agent.err")
        self.devtools_port = None

    # ---- processes ----------------------------------------------------------
    def start_display(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
                                 "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        number = b""
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                 "--width", "200", "--height", "32"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(tray)
        wait_for(lambda: self.find(name="panel"), what="trayer's panel")

    def start_agent(self, log=None, path_prefix=None):
        """`path_prefix`: a folder searched before PATH, e.g. for stand-in simulators."""
        env = dict(self.env)
        env.pop("SORVANE_LOG", None)
        if log is not None:
            env["SORVANE_LOG"] = log
        if path_prefix is not None:
            env["PATH"] = f"{path_prefix}:{env.get('PATH', '/usr/bin:/bin')}"
        env["SORVANE_LOG_STYLE"] = "never"
        # For sanitizer builds: Debian's QtWebEngine frees one of its own objects
        # with a mismatched size when a page is deleted, which is not ours to fix.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "new_delete_type_mismatch=0"]))
        if os.getuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.devtools_port = free_port()
        env["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{self.devtools_port}"
        self.browser_log = os.path.join(self.tmp.name, "opened.txt")
        browser = os.path.join(self.tmp.name, "browser")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.browser_log}'\n")
        os.chmod(browser, 0o755)
        # Make the recorder the user's default browser for web addresses.
        config, data = os.path.join(self.tmp.name, "config"), os.path.join(self.tmp.name, "data")
        os.makedirs(os.path.join(data, "applications"), exist_ok=True)
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(data, "applications", "recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={browser} %u\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                    "x-scheme-handler/https=recorder.desktop\n")
        env.update(XDG_CONFIG_HOME=config, XDG_DATA_HOME=data, BROWSER=browser, XDG_CURRENT_DESKTOP="")
        env.pop("DESKTOP_SESSION", None)
        if getattr(self, "stderr_file", None):
            self.stderr_file.close()  # of a program started before in this session
        self.stderr_file = open(self.stderr_path, "wb")
        self.agent = subprocess.Popen([self.agent_path], env=env, stdout=subprocess.DEVNULL,
                                      stderr=self.stderr_file, preexec_fn=default_exit_signals)
        return self.agent

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- windows -----------------------------------------------------------
    def windows(self):
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True).stdout
        found, stack = [], []
        for line in out.splitlines():
            m = LINE.match(line)
            if not m:
                continue
            indent = len(m.group(1))
            while stack and stack[-1][0] >= indent:
                stack.pop()
            name = m.group(3)[1:-1] if m.group(3).startswith('"') else None
            found.append({
                "id": m.group(2), "name": name, "class": m.group(4), "w": int(m.group(5)), "h": int(m.group(6)),
                "x": int(m.group(9)), "y": int(m.group(10)), "ancestors": [s[1] for s in stack],
                "top": not stack,
            })
            stack.append((indent, name))
        return found

    def state(self, wid):
        out = subprocess.run(["xwininfo", "-id", wid], env=self.env, capture_output=True, text=True).stdout
        return {"viewable": "Map State: IsViewable" in out, "override": "Override Redirect State: yes" in out}

    def viewable(self, wid):
        return self.state(wid)["viewable"]

    def find(self, **kw):
        return [w for w in self.windows() if all(w.get(k) == v for k, v in kw.items())]

    def program_windows(self, override):
        return [w for w in self.windows() if w["top"] and "sorvane-agent" in w["class"]
                and self.state(w["id"]) == {"viewable": True, "override": override}]

    def main_windows(self):
        return [w for w in self.program_windows(False) if w["name"] == TITLE]

    def tray_icons(self):
        return [w for w in self.windows() if "panel" in w["ancestors"] and w["name"] == TITLE]

    def popups(self):
        """The program's menus that are open."""
        return self.program_windows(True)

    def xprop(self, wid, *props):
        return subprocess.run(["xprop", "-id", wid, *props], env=self.env, capture_output=True, text=True).stdout

    def click(self, x, y, button=1):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], env=self.env, check=True)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], env=self.env, check=True)

    def click_center(self, w, button=1):
        self.click(w["x"] + w["w"] // 2, w["y"] + w["h"] // 2, button)

    @staticmethod
    def _x11():
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                            ctypes.c_ulong]
        x11.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
        x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        return x11

    def cover(self, w):
        """Maps another client's window on top of `w`; returns its id."""
        x11 = self._x11()
        dpy = x11.XOpenDisplay(self.display.encode())
        assert dpy, "cannot open the display"
        win = x11.XCreateSimpleWindow(dpy, x11.XDefaultRootWindow(dpy), w["x"] - 10, w["y"] - 10, w["w"] + 20,
                                      w["h"] + 20, 0, 0, 0)
        x11.XStoreName(dpy, win, b"cover")
        x11.XMapRaised(dpy, win)
        x11.XFlush(dpy)
        self.cover_display = dpy  # the window lives as long as this connection
        return hex(win)

    def above(self, upper, lower):
        """Whether top-level window `upper` is stacked above `lower`."""
        order = [w["id"] for w in self.windows() if w["top"]]  # xwininfo lists the topmost first
        return order.index(upper) < order.index(lower)

    def focused(self):
        out = subprocess.run(["xdotool", "getwindowfocus"], env=self.env, capture_output=True, text=True).stdout
        return hex(int(out.strip() or "0"))

    def send_close(self, wid):
        """What a window manager sends when the user closes a window."""
        x11 = self._x11()

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = x11.XOpenDisplay(self.display.encode())
        assert dpy, "cannot open the display"
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(wid, 16)
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, int(wid, 16), 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)

    # ---- the page, through DevTools ---------------------------------------------
    def page_target(self):
        """The DevTools target of the program's own page, or None while there is none."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.devtools_port}/json", timeout=2) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"
                         and t.get("url", "").startswith("sorvane://")]
            return pages[0] if pages else None
        except OSError:
            return None

    def page_url(self, timeout=90.0):
        """The DevTools websocket address of the page, for a client of one's own;
        fails early, with the program's log, if the program ends first."""
        try:
            found = wait_for(lambda: self.agent.poll() is not None or self.page_target(), timeout,
                             what="the page's DevTools target")
        except AssertionError as e:
            raise AssertionError(f"{e}; the program's log:\n{self.stderr()}") from None
        if found is True:
            raise AssertionError(f"the program ended with {self.agent.returncode}; its log:\n{self.stderr()}")
        return found["webSocketDebuggerUrl"]

    def pages(self):
        """The DevTools targets of every page the web engine holds."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.devtools_port}/json", timeout=5) as r:
            return [t for t in json.load(r) if t.get("type") == "page"]

    def page_urls(self):
        return [t.get("url") for t in self.pages()]

    def devtools(self, method, timeout=20.0, page=None, **params):
        """One DevTools command to a page (by default the program's own);
        returns its result."""
        page = page or wait_for(self.page_target, what="the page's DevTools target")

        async def run():
            async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
                await ws.send(json.dumps({"id": 1, "method": method, "params": params}))
                while True:
                    reply = json.loads(await ws.recv())
                    if reply.get("id") == 1:
                        return reply

        reply = asyncio.run(asyncio.wait_for(run(), timeout))
        if "error" in reply:
            raise AssertionError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def evaluate(self, expression, timeout=20.0):
        result = self.devtools("Runtime.evaluate", timeout, expression=expression, awaitPromise=True,
                               returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"page error: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def wait_for_page(self):
        """Until the status page has loaded in the window."""
        wait_for(lambda: self.evaluate("document.readyState") == "complete", what="the page to load")

    def drag_and_drop(self, source, url, target):
        """Drags `url` out of another program's window (`source`, the drag source
        helper) and drops it onto window `target` with the pointer, as a user
        would; returns how the drag source saw the drop end ("none": refused)."""
        helper = subprocess.Popen([source, url, "20", "20"], env=self.env, stdout=subprocess.PIPE, text=True)
        try:
            w = wait_for(lambda: self.find(name="drag source"), what="the drag source")[0]
            x0, y0 = w["x"] + w["w"] // 2, w["y"] + w["h"] // 2
            x1, y1 = target["x"] + target["w"] // 2, target["y"] + target["h"] // 2

            def pointer(*args):
                subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True)

            pointer("mousemove", x0, y0)
            time.sleep(0.3)
            pointer("mousedown", 1)
            time.sleep(0.3)
            for i in range(1, 21):
                pointer("mousemove", x0 + (x1 - x0) * i // 20, y0 + (y1 - y0) * i // 20)
                time.sleep(0.05)
            for i in range(10):  # linger over the target, as a hand does
                pointer("mousemove", x1 + i % 3, y1 + i % 2)
                time.sleep(0.1)
            pointer("mouseup", 1)
            out, _ = helper.communicate(timeout=20)
            return out.strip()
        finally:
            if helper.poll() is None:
                helper.kill()
                helper.wait()

    # ---- the program's tray -----------------------------------------------
    def open_program_menu(self):
        """Left-clicks the tray icons until one opens a menu; returns (icon, menu)."""
        icons = wait_for(lambda: len(self.tray_icons()) == 2 and self.tray_icons(), what="two tray icons")
        # The program's icon is made after the shell's, so its window id is likely the higher one.
        for icon in sorted(icons, key=lambda i: int(i["id"], 16), reverse=True):
            self.click_center(icon)
            try:
                menu = wait_for(self.popups, timeout=10, what="a menu")
                return icon, menu[0]
            except AssertionError:
                continue
        raise AssertionError("no tray icon opened a menu")

    def close_menu(self):
        self.key("Escape")
        wait_for(lambda: not self.popups(), what="the menu to close")
        time.sleep(0.5)  # let the closing settle before the next click

    def menu_item_point(self, menu, index, count=2):
        """Centre of item `index` of a menu of `count` items of equal height."""
        return menu["x"] + menu["w"] // 2, menu["y"] + (2 * index + 1) * menu["h"] // (2 * count)

    def quit_through_menu(self, timeout=30):
        _, menu = self.open_program_menu()
        self.click(*self.menu_item_point(menu, 1))
        return self.agent.wait(timeout)


@contextlib.contextmanager
def ws_connection(port=AGENT_PORT, origin="http://localhost:3000"):
    """A WebSocket connection to the agent, held open while the block runs
    (for code that is not itself a coroutine)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
        if not reply.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"the upgrade was refused: {reply[:80]!r}")
        yield sock
    finally:
        sock.close()


def ws_ping(port=9347, timeout=10.0):
    """Sends a ping over the agent's WebSocket; returns the decoded reply."""
    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{port}", origin="http://localhost:3000") as ws:
            await ws.send(json.dumps({"type": "ping", "id": "gui-ping", "timestamp": int(time.time() * 1000)}))
            return json.loads(await ws.recv())

    return asyncio.run(asyncio.wait_for(run(), timeout))
