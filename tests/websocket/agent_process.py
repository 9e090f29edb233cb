"""Starts the headless agent and follows its log (shared by the script tests)."""
import os
import queue
import socket
import subprocess
import threading
import time


def free_port():
    """A loopback port that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    def __init__(self, exe, port, env=None, preexec_fn=None):
        env = dict(os.environ, SORVANE_LOG="info", SORVANE_LOG_STYLE="never", **(env or {}))
        self.proc = subprocess.Popen([exe, str(port)], stderr=subprocess.PIPE, env=env, text=True,
                                     preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))

    def _drain(self):
        while True:
            try:
                self.log.append(self.lines.get_nowait())
            except queue.Empty:
                return

    def wait_for(self, needle, timeout=60, new_only=False):
        """The first log line containing needle (with new_only: one not seen yet)."""
        for line in ([] if new_only else self.log):
            if needle in line:
                return line
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            self.log.append(line)
            if needle in line:
                return line
        raise AssertionError(f"no log line with {needle!r}; log so far:\n" + "\n".join(self.log[-50:]))

    def matching(self, needle):
        """Every log line so far that contains needle."""
        self._drain()
        return [line for line in self.log if needle in line]

    def _status_kib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
        raise AssertionError(f"no {key}")

    def resident_kib(self):
        return self._status_kib("VmRSS:")

    def peak_kib(self):
        """The highest resident size so far."""
        return self._status_kib("VmHWM:")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
