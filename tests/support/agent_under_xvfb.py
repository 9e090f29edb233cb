"""Runs the real program on a private Xvfb display (with a tray host when one
is installed) and QtWebEngine's remote debugging port, for tests that read the
status window's live page."""

import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time

from devtools import page_targets


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AgentUnderXvfb:
    def __init__(self, program, path_prepend=None, log_path=None):
        self.program = str(program)
        self.path_prepend = path_prepend
        self.log_path = log_path
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="sorvane-gui-")
        self.display = None
        self.debug_port = None
        self.agent = None

    def _spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def start(self, timeout=90):
        read_fd, write_fd = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                    pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

        env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=self.tmp)
        env.pop("WAYLAND_DISPLAY", None)
        if shutil.which("trayer"):
            self._spawn(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                         "--width", "200", "--height", "32"], env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.debug_port = free_port()
        env["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{self.debug_port}"
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        env.setdefault("SORVANE_LOG", "info")
        if self.path_prepend:
            env["PATH"] = f"{self.path_prepend}:{env.get('PATH', '/usr/bin:/bin')}"
        log = open(self.log_path or os.path.join(self.tmp, "agent.log"), "wb")
        self.agent = self._spawn([self.program], env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        return self.wait_for_page(timeout)

    def wait_for_page(self, timeout):
        """The DevTools websocket address of the status window's page."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.agent.poll() is not None:
                raise RuntimeError(f"the program ended with {self.agent.returncode}:\n{self.log()}")
            try:
                pages = [t for t in page_targets(self.debug_port) if "index.html" in t.get("url", "")]
                if pages:
                    return pages[0]["webSocketDebuggerUrl"]
            except OSError:
                pass
            time.sleep(0.2)
        raise TimeoutError(f"no status page within {timeout} s:\n{self.log()}")

    def log(self):
        path = self.log_path or os.path.join(self.tmp, "agent.log")
        try:
            return pathlib.Path(path).read_text(errors="replace")
        except OSError:
            return ""

    def window_id(self):
        out = subprocess.run(["xdotool", "search", "--name", "^Sorvane Agent$"], capture_output=True, text=True,
                             env=dict(os.environ, DISPLAY=self.display))
        ids = out.stdout.split()
        return ids[-1] if ids else None

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)
