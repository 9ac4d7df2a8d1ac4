#!/usr/bin/env python3
"""The window's cost when nothing changes: the built program in a virtual display (Xvfb), left on a
screen that nobody touches, and the share of one core it takes over a span of wall time (its user
and system time from /proc). In the same run, for comparison, the same screen while the pointer
moves over it all the time, so that every frame is drawn.

    bench/idle_window.py BUILD_DIR [SECONDS]

Prints the figures of the EULA screen and of the start screen."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "gui"))
import xvfb_driver  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(program, seconds, moving=False):
    # The first frames after a screen change are input's settling; then nothing changes.
    time.sleep(2.0)
    c0, t0 = cpu_seconds(program.proc.pid), time.monotonic()
    n = 0
    while time.monotonic() - t0 < seconds:
        if moving:
            n += 1
            program.xdotool("mousemove", str(300 + 200 * (n % 2)), "700")
            time.sleep(0.01)
        else:
            time.sleep(seconds)
    c1, t1 = cpu_seconds(program.proc.pid), time.monotonic()
    return 100.0 * (c1 - c0) / (t1 - t0)


def report(program, screen, seconds):
    program.xdotool("mousemove", "5", "880")  # away from every widget
    idle = measure(program, seconds)
    busy = measure(program, seconds, moving=True)
    program.xdotool("mousemove", "5", "880")
    print(f"{screen}: idle {idle:.1f} % of a core, pointer moving {busy:.1f} % ({seconds:.0f} s each)", flush=True)


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    binary = os.path.join(build, "server", "gui", "zelvane")
    display = xvfb_driver.Display()
    share = tempfile.mkdtemp(prefix="zelvane-idle-")
    try:
        p = xvfb_driver.Program(binary, display, share)
        p.wait_screen("eula")
        report(p, "EULA screen", seconds)
        p.click_item("accept")
        p.wait_screen("start")
        report(p, "start screen", seconds)
        p.stop()
    finally:
        display.close()


if __name__ == "__main__":
    main()
