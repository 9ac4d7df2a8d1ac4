"""The whole program in a virtual display against the local stack (scripts/local_stack.py): EULA,
start and sign-in, object selection, Ctrl+click on the plot, Start, progress, Request Stop, Start
again and a completed job whose published collection decodes. Screenshots of every step go to
ZELVANE_SCREENSHOTS."""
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
        self.stack = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "local_stack.py"), "--build", BUILD,
                                       "--state", self.state, "--rate", "120000"])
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
        self.program = None

    def tearDown(self):
        if self.program is not None:
            self.program.stop()
            sys.stderr.write(self.program.output()[-4000:])
        self.display.close()
        self.stack.terminate()
        self.stack.wait(30)
        shutil.rmtree(self.state, ignore_errors=True)

    def shot(self, name):
        self.program.screenshot(os.path.join(SHOTS, f"e2e-{name}.png"))

    def value(self, name, expected, timeout=None):
        return self.program.wait_for(lambda t: t.get("values", {}).get(name) == expected,
                                     f"{name} = {expected}", timeout)

    def test_job_from_click_to_collection(self):
        p = self.program = xvfb_driver.Program(BINARY, self.display, self.share,
                                               {"AWS_ENDPOINT_URL": self.stack_env["AWS_ENDPOINT_URL"]})
        p.wait_screen("eula")
        self.shot("01-eula")
        p.click_item("accept")
        p.wait_screen("start")
        self.shot("02-start")
        p.click_item("start-ok")
        p.wait_screen("login-dialog")
        p.click_item("login-next")
        # Sign-in and the archive list from the bucket, then the browser with both objects.
        p.wait_screen("browser")
        self.value("objects", "2")
        self.shot("03-browser")

        p.click_item("object:VOYAGER-1")
        self.value("selected_object", "VOYAGER-1")
        p.wait_for(lambda t: "plot-file:1" in t.get("items", {}), "the files on the plot")
        self.shot("04-object")

        # Ctrl+click two neighbouring files of one band on the plot.
        t = p.trace()
        for n, name in enumerate(("plot-file:0", "plot-file:1"), start=1):
            x, y = p.item_centre(t, name)
            p.click(x, y, ctrl=True)
            self.value("next_collection", str(n))
        self.shot("05-selected")

        # A frequency resolution that suits the short files: 100 kHz.
        p.click_item("bin-size")
        p.xdotool("key", "ctrl+a")
        p.xdotool("type", "100000")
        p.xdotool("key", "Return")
        self.value("bin_size", "100000.000000")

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

        public = os.path.join(self.share, "engine_data", "public")
        r = subprocess.run([CHECK, public], capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("tiles", r.stdout)
        self.assertEqual(p.stop(), 0)
        self.program = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
