"""The whole program in a virtual display against the local stack (scripts/local_stack.py): EULA,
start and sign-in, object selection, Ctrl+click on the plot, Start with the default settings,
progress, Request Stop, Start again and a completed job whose published collection decodes and has
several tiles in time and several zoom levels; settings that cannot give a collection are refused
at Start, a job that fails shows why, and the job's files take the colours of a previous job once it
ends. Screenshots of every step go to ZELVANE_SCREENSHOTS."""
import re
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import xvfb_driver

BINARY = os.environ["ZELVANE_PROGRAM"]
BUILD = os.environ["ZELVANE_BUILD_DIR"]
CHECK = os.environ["ZELVANE_CHECK_COLLECTION"]
SHOTS = os.environ.get("ZELVANE_SCREENSHOTS", tempfile.gettempdir())
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="zelvane-e2e-")
        self.stack = None
        self.display = None
        self.program = None

    def start_stack(self, *extra):
        self.stack = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "local_stack.py"), "--build", BUILD,
                                       "--state", self.state, "--rate", "2000000", *extra])
        env_file = os.path.join(self.state, "stack.env")
        while not os.path.exists(env_file):
            self.assertIsNone(self.stack.poll(), "the local stack ended before it came up")
            time.sleep(0.1)
        with open(env_file) as f:
            self.stack_env = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.display = xvfb_driver.Display()
        self.share = os.path.join(self.state, "share")
        # The default local backend's data directory (a missing one leaves the backend disabled).
        os.makedirs(os.path.join(self.share, "engine_data"))
        self.program = xvfb_driver.Program(BINARY, self.display, self.share,
                                           {"AWS_ENDPOINT_URL": self.stack_env["AWS_ENDPOINT_URL"]})
        return self.program

    def sign_in(self, objects):
        p = self.program
        p.wait_screen("eula")
        self.shot("01-eula")
        p.click_item("accept")
        p.wait_screen("start")
        self.shot("02-start")
        p.click_item("start-ok")
        p.wait_screen("login-dialog")
        p.click_item("login-next")
        # Sign-in and the archive list from the bucket, then the browser with every object.
        p.wait_screen("browser")
        self.value("objects", str(objects))

    def tearDown(self):
        if self.program is not None:
            self.program.stop()
            sys.stderr.write(self.program.output()[-4000:])
        if self.display is not None:
            self.display.close()
        if self.stack is not None:
            self.stack.terminate()
            self.stack.wait(30)
        shutil.rmtree(self.state, ignore_errors=True)

    def shot(self, name):
        self.program.screenshot(os.path.join(SHOTS, f"e2e-{name}.png"))

    def value(self, name, expected, timeout=None):
        return self.program.wait_for(lambda t: t.get("values", {}).get(name) == expected,
                                     f"{name} = {expected}", timeout)

    def clipboard(self):
        r = subprocess.run([sys.executable, "-c", "import tkinter; r = tkinter.Tk(); r.withdraw(); "
                            "print(r.clipboard_get(), end='')"], env=self.display.env(), capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def set_bin_size(self, typed):
        self.program.click_item("bin-size")
        self.program.xdotool("key", "ctrl+a")
        self.program.xdotool("type", typed)
        self.program.xdotool("key", "Return")
        self.value("bin_size", f"{float(typed):.6f}")

    def test_job_from_click_to_collection(self):
        p = self.start_stack()
        self.sign_in(2)
        self.shot("03-browser")

        p.click_item("object:VOYAGER-1")
        self.value("selected_object", "VOYAGER-1")
        p.wait_for(lambda t: "plot-file:1" in t.get("items", {}), "the files on the plot")
        self.shot("04-object")

        # Ctrl+click the four files of the first band on the plot.
        t = p.trace()
        for n in range(4):
            x, y = p.item_centre(t, f"plot-file:{n}")
            p.click(x, y, ctrl=True)
            self.value("next_collection", str(n + 1))
        self.shot("05-selected")

        # Settings that cannot give a collection are refused at Start, naming the limit.
        for typed, expected in (("0", "must be a positive number"),
                                ("0.005", "finest resolution these files allow is 0.010 Hz")):
            self.set_bin_size(typed)
            p.click_item("start-job")
            t = p.wait_for(lambda t: expected in t.get("values", {}).get("refusal", ""), f"refusal of {typed} Hz")
            self.shot(f"05-refused-{typed}")
            self.assertEqual(t["values"]["job_state"], "NOT_STARTED")
            p.click_item("refusal-ok")
            p.wait_for(lambda t: "refusal-ok" not in t.get("items", {}), "the refusal closed")

        # Back to the default resolution, which the run command's archive suits.
        self.set_bin_size("10")

        p.click_item("start-job")
        self.value("job_state", "RUNNING")
        time.sleep(1.0)
        self.shot("06-running")

        p.click_item("abort")
        p.wait_for(lambda t: "request-stop" in t.get("items", {}), "the Abort? modal")
        self.shot("07-abort")
        p.click_item("request-stop")
        self.value("job_state", "STOPPED")
        self.shot("08-stopped")

        # Started again, the job resumes and completes.
        p.click_item("start-job")
        self.value("job_state", "RUNNING")
        self.value("job_state", "COMPLETED")
        self.shot("09-completed")

        # The Status column's lines stay inside the window, wrapped; the collection id and the paths
        # can be copied (right click, Copy) and arrive on the display's clipboard.
        t = p.trace()
        for line in ("prep-dir", "public-dir", "collection-id"):
            self.assertLessEqual(t["items"][line][2], t["items"]["plot"][2] + 1, line)
        cid = t["values"]["collection_id"]
        self.assertEqual(len(cid), 32)
        x, y = p.item_centre(t, "collection-id")
        p.xdotool("mousemove", str(x), str(y))
        time.sleep(0.15)
        p.xdotool("click", "3")
        p.click_item("collection-id-copy")
        p.wait_for(lambda t: "collection-id-copy" not in t.get("items", {}), "the menu closed")
        self.assertEqual(self.clipboard(), cid)

        # Out of the next collection, a file shows the colour of a previous job (FILL_PREVIOUS_JOB).
        x, y = p.item_centre(p.trace(), "plot-file:0")
        p.click(x, y, ctrl=True)
        self.value("next_collection", "3")
        self.value("fill:0", "1")
        self.shot("10-previous-job")

        public = os.path.join(self.share, "engine_data", "public")
        r = subprocess.run([CHECK, public], capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = re.search(r"(\d+) tiles, level 0 (\d+) x (\d+) \(time x frequency\), zoom up to (\d+) x (\d+)", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        tiles, time_tiles, freq_tiles, max_tz, max_fz = map(int, m.groups())
        self.assertGreaterEqual(time_tiles, 9, r.stdout)
        self.assertGreaterEqual(freq_tiles, 8, r.stdout)
        self.assertGreaterEqual(max_tz, 2, r.stdout)
        self.assertGreaterEqual(max_fz, 2, r.stdout)
        self.assertEqual(p.stop(), 0)
        self.program = None

    def test_failed_job_shows_its_cause(self):
        # The list claims more samples than the file holds: the start check passes on the list's
        # figures, the job finds the file too short in its headers and says so.
        p = self.start_stack("--faulty")
        self.sign_in(3)
        p.click_item("object:FAULTY-1")
        self.value("selected_object", "FAULTY-1")
        x, y = p.item_centre(p.wait_for(lambda t: "plot-file:6" in t.get("items", {}), "the file on the plot"),
                             "plot-file:6")
        p.click(x, y, ctrl=True)
        self.value("next_collection", "1")
        self.set_bin_size("0.1")
        p.click_item("start-job")
        # The state comes before its text.
        t = p.wait_for(lambda t: "Cause:" in t.get("values", {}).get("job_error", ""), "the failure's cause")
        self.assertEqual(t["values"]["job_state"], "FAILED")
        error = t["values"]["job_error"]
        self.assertIn("An error occurred.", error)
        self.assertIn("Cause: At a frequency resolution of 0.100 Hz the FFT is 131072 samples long, longer than the "
                      "32768 samples of a channel in the shortest file of the selection", error)
        self.shot("11-failed")
        self.assertEqual(p.stop(), 0)
        self.program = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
