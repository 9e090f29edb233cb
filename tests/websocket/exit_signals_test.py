"""The headless agent during a long ngspice run, ended by each signal a
terminal or a session sends, and killed outright: the simulator never
outlives it, and its run folder goes too unless the agent was killed.

usage: exit_signals_test.py <sorvane-headless>
"""
import os
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from agent_process import Agent, free_port  # noqa: E402
from long_run import default_exit_signals, group_members, run_folders, running, start_long_run  # noqa: E402

AGENT = None


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


# Where the agent looks for ngspice before PATH.
FIXED_NGSPICE = ["/opt/homebrew/bin/ngspice", "/usr/local/bin/ngspice", "/opt/local/bin/ngspice"]


class EndDuringRun(unittest.TestCase):
    def test_each_signal_ends_agent_and_simulator(self):
        cases = [
            # signal, a silent stand-in for ngspice, the agent's exit status, whether the run folder goes
            (signal.SIGINT, False, 0, True),
            (signal.SIGTERM, False, 0, True),
            (signal.SIGHUP, False, 0, True),
            (signal.SIGKILL, False, -signal.SIGKILL, False),
            # ngspice dies of its next progress line once the agent is gone;
            # a simulator that writes nothing meanwhile must end as well.
            (signal.SIGKILL, True, -signal.SIGKILL, False),
        ]
        for sig, silent, status, folder_removed in cases:
            with self.subTest(signal=sig.name, silent=silent), \
                    tempfile.TemporaryDirectory(prefix="sorvane-signal-") as tmp:
                env = {"TMPDIR": tmp}
                if silent:
                    if any(os.path.exists(p) for p in FIXED_NGSPICE):
                        self.skipTest("an ngspice at a fixed place is found before PATH")
                    stand_in = os.path.join(tmp, "bin", "ngspice")
                    os.makedirs(os.path.dirname(stand_in))
                    with open(stand_in, "w") as f:
                        f.write("#!/bin/sh\nexec sleep 1000\n")
                    os.chmod(stand_in, 0o755)
                    env["PATH"] = os.path.dirname(stand_in) + ":" + os.environ.get("PATH", "/usr/bin:/bin")
                port = free_port()
                agent = Agent(AGENT, port, env=env, preexec_fn=default_exit_signals)
                try:
                    found = agent.wait_for("ngspice detected at: ").split("ngspice detected at: ", 1)[1]
                    if silent:
                        self.assertEqual(found, stand_in)
                    agent.wait_for(f"WebSocket server listening on 127.0.0.1:{port}")
                    client, _ = start_long_run(port)
                    pid = int(agent.wait_for("ngspice process started with PID: ").rsplit(" ", 1)[1])
                    wait_until(lambda: run_folders(tmp), 20, "the run folder")
                    time.sleep(0.5)
                    self.assertTrue(running(pid), "the run goes on until the signal")
                    self.assertEqual(group_members(pid), [pid])

                    agent.proc.send_signal(sig)
                    self.assertEqual(agent.proc.wait(20), status)
                    if status == 0:
                        # The agent waits for the clean-up before it exits.
                        self.assertFalse(running(pid), "the simulator outlived the agent")
                        self.assertEqual(agent.matching("Task failed"), [])
                    else:
                        wait_until(lambda: not running(pid), 5, "the simulator to end with the killed agent")
                    self.assertEqual(group_members(pid), [])
                    self.assertEqual(run_folders(tmp) == [], folder_removed, run_folders(tmp))
                    client.join(10)
                finally:
                    if agent.proc.poll() is None:
                        agent.proc.kill()
                        agent.proc.wait()
                    if running(pid):
                        os.kill(pid, signal.SIGKILL)

    def test_signal_ignored_at_start_stays_ignored(self):
        def ignore_hangup():
            default_exit_signals()
            signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup starts it

        with tempfile.TemporaryDirectory(prefix="sorvane-signal-") as tmp:
            port = free_port()
            agent = Agent(AGENT, port, env={"TMPDIR": tmp}, preexec_fn=ignore_hangup)
            try:
                agent.wait_for("ngspice detected at: ")
                agent.wait_for(f"WebSocket server listening on 127.0.0.1:{port}")
                client, _ = start_long_run(port)
                pid = int(agent.wait_for("ngspice process started with PID: ").rsplit(" ", 1)[1])
                agent.proc.send_signal(signal.SIGHUP)
                time.sleep(1)
                self.assertIsNone(agent.proc.poll(), "SIGHUP ended an agent started with it ignored")
                self.assertTrue(running(pid))
                agent.proc.send_signal(signal.SIGTERM)
                self.assertEqual(agent.proc.wait(20), 0)
                self.assertFalse(running(pid))
                client.join(10)
            finally:
                if agent.proc.poll() is None:
                    agent.proc.kill()
                    agent.proc.wait()


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(EndDuringRun)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
