"""The harness of the window's end-to-end tests: a private X display and session bus, the
window started under WebKitWebDriver, the fixture homes and environments each launch gets, the
page's accessibility check, the X helpers (xdotool, xprop) and the runner of the scenarios."""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import traceback
import urllib.error
import urllib.request


WINDOW_SIZE = (980, 680)


MINIMUM_SIZE = (760, 520)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def ended_cleanly(returncode, stderr):
    """Whether a window that ended by itself ended well: status 0, or, under LeakSanitizer, only
    leaks of memory allocated by a library already unloaded. Mesa unloads its software driver when
    the window closes its display, before the process ends; what that driver keeps for good is
    then named after no library at all, so the suppression of Mesa cannot apply to it."""
    if returncode == 0:
        return True
    if "ASAN_OPTIONS" not in os.environ or "ERROR: LeakSanitizer" not in stderr:
        return False
    reports = stderr.split("ERROR: LeakSanitizer", 1)[1]
    if "ERROR: AddressSanitizer" in reports:
        return False
    leaks = re.split(r"\n(?:Direct|Indirect) leak of", reports)[1:]
    # The first frame is the sanitizer's own allocator; every other must be unknown.
    return bool(leaks) and all(
        all("(<unknown module>)" in frame for frame in re.findall(r"#[1-9][0-9]* [^\n]*", leak))
        for leak in leaks)


class Xvfb:
    """A private X display, chosen by the server itself so parallel runs never collide."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class SessionBus:
    """A private D-Bus session bus, so that nothing of the tester's desktop answers the window."""

    def __init__(self):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.process.kill()
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class WebDriverSession:
    """One WebKitWebDriver process and one session on a freshly started window."""

    def __init__(self, window, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "a")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self._driver_ready, 20, "WebKitWebDriver")
        created = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": window, "args": ["--automation"]}}}})
        self.session = created["value"]["sessionId"]

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=1):
                return True
        except OSError:
            return False

    def _request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=90) as response:
                return json.load(response)
        except urllib.error.HTTPError as error:
            raise AssertionError(f"WebDriver {method} {path}: {error.read().decode()}") from None

    def run(self, script, *args):
        """Runs a function body in the page and returns its value."""
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": script, "args": list(args)})["value"]

    def run_async(self, script, *args):
        """Runs a function body whose last argument is the callback that settles it."""
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)})["value"]

    def wait_for(self, script, what, timeout=30, *args):
        return wait_until(lambda: self.run(script, *args), timeout, what)

    def click_button(self, label):
        clicked = self.run(
            "const b = [...document.querySelectorAll('button')]"
            ".find(b => b.textContent.trim() === arguments[0]);"
            "if (!b) return false; b.click(); return true;", label)
        expect(clicked, f"no button {label!r}")

    def status(self):
        return self.run("return document.querySelector('.status-line')?.textContent ?? null")

    def screenshot(self, path):
        # The screenshot copies what was last painted: let the page draw its current state first.
        self.run_async("const done = arguments[0];"
                       "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        time.sleep(0.5)
        encoded = self._request("GET", f"/session/{self.session}/screenshot")["value"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(encoded))

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.session}/window")
            self._request("DELETE", f"/session/{self.session}")
        finally:
            self.driver.terminate()
            self.driver.wait(timeout=20)
            self.log.close()


class Harness:
    def __init__(self, args, display, bus_address, scratch):
        self.bus_address = bus_address
        self.window = args.window
        self.home_builder = args.home_builder
        self.artifacts = args.artifacts
        self.axe = args.axe
        self.display = display
        self.scratch = scratch
        self.log_path = os.path.join(scratch, "driver.log")

    def home(self, name, with_messages=True, album=False, long_title=False):
        path = os.path.join(self.scratch, name)
        os.makedirs(path, exist_ok=True)
        if with_messages:
            subprocess.run([self.home_builder, path] + (["--album"] if album else []) +
                           (["--long-title"] if long_title else []), check=True)
        return path

    def env(self, home, data_name, **extra):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(self.scratch, data_name),
            "XDG_CONFIG_HOME": os.path.join(self.scratch, data_name, "config"),
            "XDG_CACHE_HOME": os.path.join(self.scratch, data_name, "cache"),
            "TZ": "Europe/Paris",
            "GDK_BACKEND": "x11",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra)
        return env

    def session(self, env):
        return WebDriverSession(self.window, env, self.log_path)

    def run_probe(self, env, script, timeout=60):
        """Runs the window with an in-page probe until it quits; returns the probe's messages."""
        path = os.path.join(self.scratch, "probe.js")
        with open(path, "w") as out:
            out.write(script)
        finished = subprocess.run([self.window, "--probe", path], env=env, capture_output=True,
                                  text=True, timeout=timeout)
        messages = [line.split(" ", 2)[2] for line in finished.stdout.splitlines()
                    if line.startswith("probe ")]
        expect(finished.returncode == 0,
               f"window exited with {finished.returncode}: {messages}\n{finished.stderr[-4000:]}")
        return messages


WCAG_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"]


def check_accessibility(h, session, state):
    """Runs axe-core's WCAG 2 A and AA rules over the page as it is, in the window's engine."""
    if not session.run("return typeof window.axe === 'object'"):
        with open(h.axe) as source:
            session.run(source.read() + "\nreturn true;")
    found = session.run_async(
        "const [tags, done] = arguments;"
        "axe.run(document, {runOnly: {type: 'tag', values: tags}}).then("
        " r => done(r.violations.map(v => v.id + ': ' + v.nodes.map("
        "  n => n.target.join(' ') + ' ' + n.any.concat(n.all).map(c => c.message).join(' '))"
        "  .join(' | '))),"
        " e => done(['axe did not run: ' + e]));", WCAG_TAGS)
    expect(found == [], f"WCAG violations in the state {state!r}: {found}")


def set_search(session, text):
    session.run("const input = document.querySelector('.search-field input');"
                "input.value = arguments[0];"
                "input.dispatchEvent(new Event('input', {bubbles: true}));", text)


def rows(session):
    return session.run("return [...document.querySelectorAll('.conversation-row')]"
                       ".map(r => r.querySelector('.conversation-copy b, .conversation-copy strong')"
                       "?.textContent ?? r.textContent)")


def window_geometry(display):
    env = dict(os.environ, DISPLAY=display)
    window_id = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Parlivo$"],
                               env=env, capture_output=True, text=True).stdout.split()
    expect(window_id, "no visible X window titled Parlivo")
    properties = subprocess.run(["xprop", "-id", window_id[0], "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                                env=env, capture_output=True, text=True).stdout
    return window_id[0], properties


def press_keys(display, *keys):
    env = dict(os.environ, DISPLAY=display)
    for key in keys:
        subprocess.run(["xdotool", "key", key], env=env, check=True)


class PagePointer:
    """The X pointer over the page's elements. Where the page's top left corner is on the
    screen is read from a pointer move over the page."""

    def __init__(self, h, session, window_id):
        self.h, self.session = h, session
        self.env = dict(os.environ, DISPLAY=h.display)
        session.run("window.__pointer = null; document.addEventListener('mousemove', e => {"
                    " window.__pointer = [e.screenX - e.clientX, e.screenY - e.clientY]; });")
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window_id],
                                  env=self.env, capture_output=True, text=True).stdout
        place = dict(line.split("=") for line in geometry.split())
        subprocess.run(["xdotool", "mousemove", str(int(place["X"]) + int(place["WIDTH"]) // 2),
                        str(int(place["Y"]) + int(place["HEIGHT"]) // 2)], env=self.env,
                       check=True)
        subprocess.run(["xdotool", "mousemove_relative", "--", "5", "5"], env=self.env,
                       check=True)
        self.origin = wait_until(lambda: session.run("return window.__pointer"), 10,
                                 "a pointer move")

    def move(self, selector):
        centre = self.session.run("const r = document.querySelector(arguments[0])"
                                  ".getBoundingClientRect(); return [r.left + r.width / 2,"
                                  " r.top + r.height / 2]", selector)
        subprocess.run(["xdotool", "mousemove", str(self.origin[0] + int(centre[0])),
                        str(self.origin[1] + int(centre[1]))], env=self.env, check=True)

    def click(self, selector, button="1"):
        self.move(selector)
        subprocess.run(["xdotool", "click", button], env=self.env, check=True)


def main(scenarios):
    """Runs the scenarios named on the command line (all of them by default), each on the one X
    display and session bus, and returns the process's exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", required=True)
    parser.add_argument("--home-builder", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--axe", required=True, help="axe-core's axe.min.js")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    selected = args.tests or list(scenarios)
    scratch = tempfile.mkdtemp(prefix="parlivo-e2e-")
    xvfb = Xvfb()
    bus = SessionBus()
    failures = 0
    try:
        harness = Harness(args, xvfb.display, bus.address, scratch)
        for name in selected:
            started = time.monotonic()
            try:
                scenarios[name](harness)
                print(f"PASS {name} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception:
                failures += 1
                print(f"FAIL {name}", flush=True)
                traceback.print_exc()
    finally:
        bus.stop()
        xvfb.stop()
        if failures and os.path.exists(os.path.join(scratch, "driver.log")):
            shutil.copy(os.path.join(scratch, "driver.log"),
                        os.path.join(args.artifacts, "webdriver.log"))
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0
