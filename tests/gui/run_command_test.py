"""The run command (scripts/run.sh) as a user meets it: without a display or cloud settings it starts
the local stack and a virtual display and opens the window; each way of ending it (Ctrl+C, a plain
kill, a desktop session ending) ends everything it started."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["ZELVANE_BUILD_DIR"]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def children():
    """pid -> parent pid of every process, and pid -> state letter."""
    parents, states = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(name)] = int(fields[1])
        states[int(name)] = fields[0]
    return parents, states


def descendants(root):
    parents, _ = children()
    found, frontier = set(), {root}
    while frontier:
        frontier = {p for p, pp in parents.items() if pp in frontier} - found
        found |= frontier
    return found


def running(pids):
    _, states = children()
    return {p for p in pids if p in states and states[p] != "Z"}


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


class RunCommand(unittest.TestCase):
    def start(self):
        share = tempfile.mkdtemp(prefix="zelvane-run-")
        trace = os.path.join(share, "ui_trace.json")
        env = dict(os.environ, ZELVANE_BUILD_DIR=BUILD, ZELVANE_SHARE=share, ZELVANE_UI_TRACE=trace)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "AWS_ENDPOINT_URL", "ZELVANE_CLOUD"):
            env.pop(k, None)
        log = open(os.path.join(share, "run.log"), "wb")
        proc = subprocess.Popen([os.path.join(ROOT, "scripts", "run.sh")], cwd=ROOT, env=env, stdout=log,
                                stderr=subprocess.STDOUT)
        return proc, share, trace, log

    def wait_window(self, proc, trace, share):
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            self.assertIsNone(proc.poll(), self.output(share))
            try:
                with open(trace) as f:
                    if json.load(f).get("screen") == "eula":
                        return
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        self.fail("the window did not open: " + self.output(share))

    def output(self, share):
        with open(os.path.join(share, "run.log"), "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def test_every_way_of_ending_ends_everything(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc, share, trace, log = self.start()
                started = set()
                try:
                    self.wait_window(proc, trace, share)
                    started = descendants(proc.pid)
                    names = " | ".join(command_line(p) for p in started)
                    for part in ("local_stack.py", "Xvfb", "zelvane"):
                        self.assertIn(part, names)
                    proc.send_signal(sig)
                    proc.wait(180)
                    deadline = time.monotonic() + 120
                    while running(started) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    left = running(started)
                    self.assertEqual(left, set(), "still running: " + " | ".join(command_line(p) for p in left))
                finally:
                    for p in running(started | descendants(proc.pid)):
                        os.kill(p, signal.SIGKILL)
                    if proc.poll() is None:
                        proc.kill()
                    log.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
