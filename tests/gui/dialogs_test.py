"""The window's dialogs in a virtual display: the login dialog against the local cloud (a failed
login, then a success; a cloud that never answers), the configuration dialog adding a backend
through the directory picker and writing the file back (a bad directory refused), and the help
windows with a link opened through a stand-in opener."""
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import xvfb_driver

BINARY = os.environ["ZELVANE_PROGRAM"]
SHOTS = os.environ.get("ZELVANE_SCREENSHOTS", tempfile.gettempdir())
POOL_ID = os.environ.get("ZELVANE_IDENTITY_POOL_ID", "us-east-1:00000000-0000-0000-0000-000000000000")
WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud", "moto_wrapper.py")


def cloud_python():
    venv = os.path.join(os.environ.get("ZELVANE_CACHE_DIR", ""), "moto-venv", "bin", "python3")
    return venv if os.access(venv, os.X_OK) else "python3"


class Moto:
    """The local cloud on a port of its own choosing."""

    def __init__(self):
        self.proc = subprocess.Popen([cloud_python(), WRAPPER, "-H", "127.0.0.1", "-p", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 60
        self.endpoint = None
        seen = ""
        while time.monotonic() < deadline and self.endpoint is None:
            line = self.proc.stdout.readline()
            if not line:
                break
            seen += line
            m = re.search(r"Running on (http://127\.0\.0\.1:\d+)", line)
            if m:
                self.endpoint = m.group(1)
        if self.endpoint is None:
            self.proc.kill()
            raise RuntimeError("the local cloud did not start (run scripts/setup.sh): " + seen[-600:])
        # Its further output is drained so that it never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def make_pool(self, pool_id):
        """The identity pool the program was built for (the project's wrapper honours the tag)."""
        body = json.dumps({"IdentityPoolName": "zelvane", "AllowUnauthenticatedIdentities": True,
                           "IdentityPoolTags": {"zelvane-pool-id": pool_id}}).encode()
        req = urllib.request.Request(self.endpoint + "/", data=body, headers={
            "X-Amz-Target": "AWSCognitoIdentityService.CreateIdentityPool",
            "Content-Type": "application/x-amz-json-1.1"})
        with urllib.request.urlopen(req, timeout=30) as r:
            made = json.load(r)["IdentityPoolId"]
        assert made == pool_id, made

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Silent:
    """A cloud that takes connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.endpoint = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def wait_dialog(p, name, timeout=None):
    """The dialog drawn on top (the body's screen stays what it was)."""
    return p.wait_for(lambda t: t.get("values", {}).get("dialog") == name, f"dialog {name}", timeout)


def accepted_share():
    share = tempfile.mkdtemp()
    with open(os.path.join(share, "engine_eula.yml"), "w") as f:
        f.write("accepted: true\n")
    return share


class Dialogs(unittest.TestCase):
    def setUp(self):
        self.display = xvfb_driver.Display()
        self.share = accepted_share()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            if p.proc.poll() is None:
                p.stop()
        self.display.close()

    def start(self, extra_env=None):
        p = xvfb_driver.Program(BINARY, self.display, self.share, extra_env)
        self.programs.append(p)
        return p

    def open_login(self, p):
        p.wait_screen("start")
        p.click_item("start-ok")
        return p.wait_screen("login-dialog")

    def test_login_fails_then_succeeds_against_the_local_cloud(self):
        moto = Moto()
        try:
            p = self.start({"AWS_ENDPOINT_URL": moto.endpoint})
            t = self.open_login(p)
            self.assertEqual(t["values"]["alpha-logs"], "on", "log upload starts ticked")
            p.screenshot(os.path.join(SHOTS, "dialogs-login.png"))
            # The pool does not exist yet: the cloud answers with an error.
            p.click_item("login-next")
            p.wait_screen("login-failed")
            p.screenshot(os.path.join(SHOTS, "dialogs-login-failed.png"))
            p.click_item("login-ok")
            # The dialog is usable again: a new attempt, now with the pool in place, signs in.
            moto.make_pool(POOL_ID)
            self.open_login(p)
            p.click_item("login-next")
            t = p.wait_for(lambda t: t.get("screen") in ("query", "browser"), "the archive browser")
            p.screenshot(os.path.join(SHOTS, "dialogs-login-success.png"))
            self.assertEqual(p.stop(), 0)
            with open(p.log.name, errors="replace") as f:
                out = f.read()
            self.assertNotIn("Exception in custom_main_loop", out)
        finally:
            moto.close()

    def test_a_cloud_that_never_answers_keeps_the_window_drawing(self):
        silent = Silent()
        try:
            p = self.start({"AWS_ENDPOINT_URL": silent.endpoint})
            self.open_login(p)
            p.click_item("login-next")
            t = p.wait_screen("login")
            first = t["values"]["spinner"]
            # The window goes on drawing while the login waits: the spinner turns.
            p.wait_for(lambda t: t.get("screen") != "login" or t["values"]["spinner"] != first, "the spinner to turn")
            p.screenshot(os.path.join(SHOTS, "dialogs-login-waiting.png"))
            p.wait_screen("login-failed")
            p.click_item("login-ok")
            self.open_login(p)
            p.click_item("login-cancel")
            p.wait_screen("start")
            self.assertEqual(p.stop(), 0)
        finally:
            silent.close()

    def test_configuration_adds_a_backend_and_writes_the_file(self):
        work = tempfile.mkdtemp()
        os.mkdir(os.path.join(work, "backend_here"))
        cwd = os.getcwd()
        os.chdir(work)  # the picker starts in the program's working directory
        try:
            p = self.start()
        finally:
            os.chdir(cwd)
        p.wait_screen("start")
        p.click_item("menu-tools")
        p.click_item("menu-configuration")
        wait_dialog(p, "configuration")
        p.click_item("add-backend")
        wait_dialog(p, "add-backend")
        p.click_item("add-name")
        p.xdotool("type", "--delay", "40", "scratch")
        p.click_item("add-directory")
        p.xdotool("type", "--delay", "40", "/proc")
        p.click_item("add-ok")
        t = p.wait_for(lambda t: "add-error" in t.get("values", {}), "the refusal")
        self.assertTrue(t["values"]["add-error"].startswith("Directory isn't writable"), t["values"])
        p.screenshot(os.path.join(SHOTS, "dialogs-add-refused.png"))

        p.click_item("add-browse")
        wait_dialog(p, "directory-picker")
        p.click_item("picker-entry-backend_here")
        p.screenshot(os.path.join(SHOTS, "dialogs-picker.png"))
        p.click_item("picker-ok")
        wait_dialog(p, "add-backend")
        p.click_item("add-ok")
        t = p.wait_for(lambda t: t.get("values", {}).get("dialog") == "configuration" and "backend-1" in t.get("values", {}),
                       "the new backend")
        self.assertEqual(t["values"]["backend-1"], "scratch " + os.path.join(work, "backend_here"))
        # Made the active one: written back too.
        p.click_item("backend-active-1")
        p.wait_for(lambda t: self.config_text().find("current_local_backend: 1") >= 0, "the file written back")
        p.screenshot(os.path.join(SHOTS, "dialogs-configuration.png"))
        text = self.config_text()
        self.assertIn("scratch", text)
        self.assertIn(os.path.join(work, "backend_here"), text)
        self.assertEqual(p.stop(), 0)
        shutil.rmtree(work)

    def config_text(self):
        try:
            with open(os.path.join(self.share, "zelvane_config.yml")) as f:
                return f.read()
        except OSError:
            return ""

    def test_help_windows_show_their_texts_and_open_links(self):
        stub_dir = tempfile.mkdtemp()
        record = os.path.join(stub_dir, "opened.txt")
        stub = os.path.join(stub_dir, "xdg-open")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a" >> "%s"; done\n' % record)
        os.chmod(stub, stat.S_IRWXU)
        p = self.start({"PATH": stub_dir + os.pathsep + os.environ.get("PATH", "")})
        p.wait_screen("start")
        p.click_item("menu-help")
        p.click_item("menu-how-to")
        t = wait_dialog(p, "how-to")
        self.assertIn("how-to-18", t["items"], "19 sections")
        p.click_item("how-to-0")
        time.sleep(0.3)
        p.screenshot(os.path.join(SHOTS, "dialogs-how-to.png"))
        p.click_item("how-to-0")  # closed again, so that "OK" is in view
        time.sleep(0.3)
        p.click_item("how-to-ok")
        p.wait_for(lambda t: "dialog" not in t.get("values", {}), "the window closed")

        p.click_item("menu-help")
        p.click_item("menu-about")
        t = wait_dialog(p, "about")
        links = [k for k in t["items"] if k.startswith("link:")]
        self.assertTrue(links, t["items"].keys())
        p.screenshot(os.path.join(SHOTS, "dialogs-about.png"))
        target = links[0][len("link:"):]
        p.click_item(links[0])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(record):
            time.sleep(0.05)
        time.sleep(0.2)
        with open(record) as f:
            self.assertEqual(f.read(), target + "\n", "the target, as its one argument")
        self.assertEqual(p.stop(), 0)
        shutil.rmtree(stub_dir)


if __name__ == "__main__":
    unittest.main(verbosity=2)
