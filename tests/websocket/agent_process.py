"""Starts the headless agent and follows its log (shared by the script tests)."""
import os
import queue
import subprocess
import threading
import time


class Agent:
    def __init__(self, exe, port):
        env = dict(os.environ, SORVANE_LOG="info", SORVANE_LOG_STYLE="never")
        self.proc = subprocess.Popen([exe, str(port)], stderr=subprocess.PIPE, env=env, text=True)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))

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
        raise AssertionError(f"no log line with {needle!r}; log so far:\n" + "\n".join(self.log))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
