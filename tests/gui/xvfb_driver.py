"""Drives the built program in a virtual display: start it, read what it shows (the window's trace
file), click and type with xdotool, take screenshots with ImageMagick's import."""
import json
import os
import signal
import subprocess
import tempfile
import time


class Display:
    """An Xvfb server of its own on a free display number."""

    def __init__(self, width=1400, height=900):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.name
        return e

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Program:
    """The program in a display, with a share directory and a trace file of its own."""

    def __init__(self, binary, display, share, extra_env=None, log_path=None):
        self.display = display
        self.trace_path = os.path.join(share, "ui_trace.json")
        env = display.env()
        env["ZELVANE_SHARE"] = share
        env["ZELVANE_UI_TRACE"] = self.trace_path
        if extra_env:
            env.update(extra_env)
        if os.path.exists(self.trace_path):
            os.remove(self.trace_path)
        self.log = open(log_path or os.path.join(share, "program.log"), "wb")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def trace(self):
        try:
            with open(self.trace_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def wait_for(self, predicate, what, timeout=None):
        """Waits for what the window shows, or for the program's end. With no timeout (the default)
        only the test's own time-out limits the wait: a loaded machine or a sanitizer build may
        take long, and the event, not a guess of its duration, ends the wait."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while deadline is None or time.monotonic() < deadline:
            t = self.trace()
            if predicate(t):
                return t
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended (status {self.proc.returncode}) waiting for {what}")
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; last trace: {json.dumps(self.trace())[:2000]}")

    def wait_screen(self, name, timeout=None):
        return self.wait_for(lambda t: t.get("screen") == name, f"screen {name}", timeout)

    def item_centre(self, trace, name):
        x0, y0, x1, y1 = trace["items"][name]
        return int((x0 + x1) / 2), int((y0 + y1) / 2)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.display.env(), check=True)

    def click(self, x, y, ctrl=False):
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.15)
        if ctrl:
            self.xdotool("keydown", "ctrl")
            time.sleep(0.1)
        self.xdotool("click", "1")
        time.sleep(0.1)
        if ctrl:
            self.xdotool("keyup", "ctrl")

    def settled_item(self, name):
        """The trace once the item is there and the window has settled: a window that has just
        appeared may still move or resize over its first frames, and a click on where an item was
        drawn in one of them can miss it. Settled means the same trace in three reads in a row."""
        last, same = None, 0
        while same < 3:
            t = self.wait_for(lambda t: name in t.get("items", {}), f"item {name}")
            same = same + 1 if t == last else 1
            last = t
            time.sleep(0.1)
        return last

    def click_item(self, name, ctrl=False):
        t = self.settled_item(name)
        x, y = self.item_centre(t, name)
        self.click(x, y, ctrl)

    def screenshot(self, path):
        time.sleep(0.3)
        subprocess.run(["import", "-window", "root", path], env=self.display.env(), check=True)

    def stop(self, timeout=60.0):
        """Ends the program with SIGTERM (its normal tear-down) unless it has ended; its status."""
        try:
            self.proc.wait(2)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        finally:
            self.log.close()

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")
