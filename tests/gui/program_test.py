"""The program from its command line: help, no display, and its first screens in a virtual display
(EULA declined, EULA accepted, start screen, a signal ends it through the normal tear-down)."""
import os
import subprocess
import sys
import tempfile
import unittest

import xvfb_driver

BINARY = os.environ["ZELVANE_PROGRAM"]
SHOTS = os.environ.get("ZELVANE_SCREENSHOTS", tempfile.gettempdir())


class CommandLine(unittest.TestCase):
    def test_help_prints_and_touches_nothing(self):
        for flag in ("-h", "--help"):
            with tempfile.TemporaryDirectory() as share:
                env = dict(os.environ, ZELVANE_SHARE=share)
                env.pop("DISPLAY", None)
                r = subprocess.run([BINARY, flag], env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0)
                for part in ("Zelvane", "[OPTION...]", "Print help", "GUI server"):
                    self.assertIn(part, r.stdout)
                self.assertEqual(os.listdir(share), [], "no configuration is written")

    def test_unknown_option_fails(self):
        with tempfile.TemporaryDirectory() as share:
            r = subprocess.run([BINARY, "--no-such"], env=dict(os.environ, ZELVANE_SHARE=share),
                               capture_output=True, text=True, timeout=60)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("no-such", r.stderr)

    def test_no_display(self):
        with tempfile.TemporaryDirectory() as share:
            env = dict(os.environ, ZELVANE_SHARE=share)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            r = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("imgui_utils::setup() failed", r.stderr)
            self.assertNotIn("Teardown", r.stdout + r.stderr)


class FirstScreens(unittest.TestCase):
    def setUp(self):
        self.display = xvfb_driver.Display()
        self.share = tempfile.mkdtemp()

    def tearDown(self):
        self.display.close()

    def test_decline_then_accept(self):
        p = xvfb_driver.Program(BINARY, self.display, self.share)
        p.wait_screen("eula")
        p.screenshot(os.path.join(SHOTS, "program-eula.png"))
        p.click_item("decline")
        self.assertEqual(p.stop(), 0, "Decline ends the program through its tear-down")

        # Declined: the next run asks again.
        p = xvfb_driver.Program(BINARY, self.display, self.share)
        p.wait_screen("eula")
        p.click_item("accept")
        p.wait_screen("start")
        p.screenshot(os.path.join(SHOTS, "program-start.png"))
        self.assertEqual(p.stop(), 0)
        self.assertTrue(os.path.exists(os.path.join(self.share, "engine_imgui_cfg.ini")), "layout file written")

        # Accepted in an earlier run: the first screen is the start screen.
        p = xvfb_driver.Program(BINARY, self.display, self.share)
        p.wait_screen("start")
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
