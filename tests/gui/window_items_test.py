"""The window as a user meets it, in a virtual display: "Delete ... Files?" removes what a job wrote
after the last scan, going to another object and back keeps the neighbour rule, the user's
unparsable configuration file survives the error view, dialogs stay inside a small window at a
large font and answer Escape and Enter, light mode keeps its frames, and the plot shows what is
under the mouse at a height of its own. Screenshots go to ZELVANE_SCREENSHOTS."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import yaml

import xvfb_driver

BINARY = os.environ["ZELVANE_PROGRAM"]
LIST_TOOL = os.environ["ZELVANE_BROWSER_LIST"]
SHOTS = os.environ.get("ZELVANE_SCREENSHOTS", tempfile.gettempdir())


def values(t):
    return t.get("values", {})


def wait_dialog(p, name, timeout=60.0):
    return p.wait_for(lambda t: values(t).get("dialog") == name, f"dialog {name}", timeout)


def press(p, key):
    """A key held for a few frames: the window samples the keys' state once a frame."""
    p.xdotool("keydown", key)
    time.sleep(0.15)
    p.xdotool("keyup", key)


def inside(rect, width, height):
    x0, y0, x1, y1 = rect
    return x0 >= 0 and y0 >= 0 and x1 <= width and y1 <= height


class WindowItems(unittest.TestCase):
    def setUp(self):
        self.display = xvfb_driver.Display()
        self.share = tempfile.mkdtemp(prefix="zelvane-items-")
        with open(os.path.join(self.share, "engine_eula.yml"), "w") as f:
            f.write("accepted: true\n")
        os.makedirs(os.path.join(self.share, "engine_data"))
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            if p.proc.poll() is None:
                p.stop()
        self.display.close()
        shutil.rmtree(self.share, ignore_errors=True)

    def config_path(self):
        return os.path.join(self.share, "zelvane_config.yml")

    def start(self):
        p = xvfb_driver.Program(BINARY, self.display, self.share)
        self.programs.append(p)
        return p

    def configure(self, edit):
        """The default configuration file (written by a first start), edited."""
        if not os.path.exists(self.config_path()):
            p = self.start()
            p.wait_screen("start")
            self.assertEqual(p.stop(), 0)
        with open(self.config_path()) as f:
            node = yaml.safe_load(f)
        edit(node)
        with open(self.config_path(), "w") as f:
            yaml.safe_dump(node, f)

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def shot(self, p, name):
        p.screenshot(os.path.join(SHOTS, f"items-{name}.png"))

    def open_configuration(self, p):
        p.click_item("menu-tools")
        p.click_item("menu-configuration")
        return wait_dialog(p, "configuration")

    def test_delete_removes_the_files_a_job_wrote_after_the_scan(self):
        old = os.path.join(self.share, "old_backend")
        os.makedirs(old)

        def add_backend(node):
            node["server"]["local_backends"].append({"authentication": {"method": ""}, "data_directory": old,
                                                     "name": "old", "enable": True, "check_data_hash": True})
        self.configure(add_backend)
        p = self.start()
        p.wait_screen("start")
        # What a job writes after the program scanned the backend at start-up.
        cid = "c" * 32
        written = [os.path.join(old, "downloads", "blc00_guppi_59000_00001_X_0001.0000.raw"),
                   os.path.join(old, "public", cid + ".zdc"),
                   os.path.join(old, "prep", cid + ".chk"),
                   os.path.join(old, "prep", "fragmented", cid + "-0.zds"),
                   os.path.join(old, cid, "01234567-89ab-cdef-0123-456789abcdef.zdt")]
        for path in written:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.truncate(150_000_000 if path.endswith(".raw") else 10)
        keep = os.path.join(old, "downloads", "notes.txt")
        with open(keep, "w") as f:
            f.write("mine\n")

        t = self.open_configuration(p)
        t = p.wait_for(lambda t: "backend-used-1" in values(t), "the backend table")
        self.assertEqual(values(t)["backend-used-1"], "0.15 GB", "the figures of the directories now")
        p.click_item("backend-delete-1")
        t = wait_dialog(p, "delete-backend")
        self.assertEqual(values(t)["delete-download-gb"], "0.1")
        for box in ("delete-downloads", "delete-public", "delete-prep", "delete-tags"):
            p.click_item(box)
        # One more, after the dialog opened.
        late = os.path.join(old, "downloads", "blc00_guppi_59000_00002_X_0002.0000.raw.partial")
        with open(late, "wb") as f:
            f.write(b"late")
        self.shot(p, "delete-dialog")
        p.click_item("delete-remove")
        p.wait_for(lambda t: values(t).get("dialog") == "configuration" and "backend-1" not in values(t),
                   "the backend removed")
        for path in written + [late]:
            self.assertFalse(os.path.exists(path), path)
        self.assertTrue(os.path.exists(keep), "a file of another name stays")
        self.shot(p, "delete-done")
        self.assertEqual(p.stop(), 0)

    def browser(self, width=1200, height=800):
        def local(node):
            node["server"]["zelvane_public"]["local"] = "require"
            node["server"]["imgui"]["display_size"] = {"width": width, "height": height}
        self.configure(local)
        subprocess.run([LIST_TOOL, os.path.join(self.share, "oda_files_valid.fb")], check=True)
        p = self.start()
        p.wait_screen("start")
        p.click_item("start-ok")
        p.wait_screen("browser", 120)
        p.wait_for(lambda t: values(t).get("objects") == "2", "both objects")
        return p

    def file_state(self, p, index):
        return values(p.trace()).get(f"file:{index}")

    def test_the_object_switch_and_back_keeps_the_neighbour_rule(self):
        p = self.browser(800, 600)
        p.click_item("object:A")
        p.wait_for(lambda t: values(t).get("file:7") == "addable", "object A's files")
        p.click_item("add:0")
        p.wait_for(lambda t: values(t).get("file:0") == "in", "file 0 added")
        p.wait_for(lambda t: values(t).get("file:7") == "no", "file 7 refused")
        p.click_item("object:B")
        p.wait_for(lambda t: values(t).get("file:8") == "addable", "object B's files")
        p.click_item("add:8")
        wait_dialog(p, "switch-object")
        self.shot(p, "switch-object")
        p.click_item("switch-no")
        p.wait_for(lambda t: values(t).get("dialog") != "switch-object", "the modal closed")
        p.click_item("object:A")
        t = p.wait_for(lambda t: values(t).get("selected_object") == "A" and "file:7" in values(t), "back on A")
        states = {i: values(t).get(f"file:{i}") for i in range(8)}
        self.assertEqual(states, {0: "in", 1: "addable", 2: "no", 3: "no", 4: "addable", 5: "no", 6: "no", 7: "no"})
        # Ctrl+click on the plot: file 1 joins, file 7 (neither adjacent nor of one band) stays out.
        p.click_item("plot-file:1", ctrl=True)
        p.wait_for(lambda t: values(t).get("file:1") == "in", "file 1 added")
        p.click_item("plot-file:7", ctrl=True)
        p.click_item("add:0")  # a click after it, seen once file 7's click was handled
        p.wait_for(lambda t: values(t).get("file:0") == "addable", "file 0 removed")
        self.assertEqual(self.file_state(p, 7), "no", "a file neither adjacent nor of one band stays out")
        self.shot(p, "switch-and-back")
        self.assertEqual(p.stop(), 0)

    def test_the_plot_reads_out_and_keeps_its_height_at_800_x_600(self):
        p = self.browser(800, 600)
        p.click_item("object:A")
        t = p.wait_for(lambda t: "plot-file:0" in t.get("items", {}), "object A on the plot")
        x0, y0, x1, y1 = t["items"]["plot"]
        self.assertGreaterEqual(y1 - y0, 180, "the plot keeps its least height")
        fx0, fy0, fx1, fy1 = t["items"]["plot-file:0"]
        p.xdotool("mousemove", str(int((fx0 + fx1) / 2)), str(int((fy0 + fy1) / 2)))
        t = p.wait_for(lambda t: "File: " in values(t).get("plot-readout", ""), "the read-out over file 0")
        readout = values(t)["plot-readout"]
        self.assertIn("Time (UTC): 2023-11-14 22:", readout)
        self.assertIn(" MHz", readout)
        self.assertIn("File: blc00_guppi_60262_80000_A_0000.0000.raw", readout)
        self.shot(p, "plot-readout")
        self.assertEqual(p.stop(), 0)

    def test_the_configuration_file_survives_the_error_view(self):
        broken = "language: [1, 2\nloglevel: {\n"
        with open(self.config_path(), "w") as f:
            f.write(broken)
        p = self.start()
        t = p.wait_screen("config-errors")
        self.assertEqual(values(t)["config-file"], self.config_path())
        copy = values(t).get("config-copy")
        self.assertEqual(copy, os.path.join(self.share, "zelvane_config.kept.yml"))
        self.shot(p, "config-errors")
        self.open_configuration(p)
        p.click_item("dark-mode")
        # The toggle writes the configuration (the defaults, now light): the user's text is in the copy.
        p.wait_for(lambda t: self.read(self.config_path()) != broken, "the file written")
        with open(copy) as f:
            self.assertEqual(f.read(), broken)
        self.shot(p, "config-errors-light")
        self.assertEqual(p.stop(), 0)

    def test_dialogs_stay_inside_at_font_20_and_answer_escape_and_enter(self):
        def large(node):
            node["imgui"]["font_size"] = 20.0
            node["imgui"]["enable_dark_mode"] = False
            node["server"]["imgui"]["display_size"] = {"width": 800, "height": 600}
        self.configure(large)
        p = self.start()
        p.wait_screen("start")
        t = self.open_configuration(p)
        t = p.wait_for(lambda t: "dialog:Configuration" in t.get("items", {}) and
                       inside(t["items"]["dialog:Configuration"], 800, 600), "the dialog inside the window")
        shot = os.path.join(SHOTS, "items-configuration-font-20-light.png")
        p.screenshot(shot)
        # Light mode: the unticked "Enable Dark Mode" box is white on the white dialog; its frame
        # is what shows it (the darkest pixel of the box's square).
        x0, y0, x1, y1 = [int(v) for v in t["items"]["dark-mode"]]
        side = y1 - y0
        darkest = subprocess.run(["convert", shot, "-crop", f"{side}x{side}+{x0}+{y0}", "-colorspace", "Gray",
                                  "-format", "%[fx:minima]", "info:"], capture_output=True, text=True, check=True)
        self.assertLess(float(darkest.stdout), 0.8, "the check box has a visible frame")
        press(p, "Escape")
        p.wait_for(lambda t: "dialog" not in values(t), "Escape closed the dialog")

        p.click_item("menu-help")
        p.click_item("menu-how-to")
        t = wait_dialog(p, "how-to")
        self.assertTrue(inside(t["items"]["dialog:How to use"], 800, 600), t["items"]["dialog:How to use"])
        press(p, "Return")
        p.wait_for(lambda t: "dialog" not in values(t), "Enter pressed OK")

        p.click_item("menu-help")
        p.click_item("menu-about")
        t = wait_dialog(p, "about")
        self.assertTrue(inside(t["items"]["dialog:About"], 800, 600), t["items"]["dialog:About"])
        press(p, "Escape")
        p.wait_for(lambda t: "dialog" not in values(t), "Escape closed About")
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
