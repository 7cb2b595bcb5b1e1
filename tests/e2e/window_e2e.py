#!/usr/bin/env python3
"""End-to-end test of the Parlivo window under Xvfb.

Starts the real window (the parlivo-e2e build: the shipped shell plus a folder-picker double) on
fixture homes and drives it as a person would: the conversation list, the search, a selection,
the folder choice, the ZIP creation and its reveal; the access-needed screen when chat.db is
missing; the chosen folder surviving a restart; and the bridge's refusals. Most steps go through
WebKitWebDriver (standard library HTTP only). WebDriver sessions keep no local storage between
launches, so the restart check runs the window twice with an in-page probe script instead.

Each state of the screen the tests reach is checked with axe-core's WCAG 2 A and AA rules in the
window's own web engine, where colour contrast can be measured.

Screenshots of the welcome, selected and access-needed states, of three conversations selected
and their ZIPs made, of the page zoomed to 200 %, of the smallest window after an export with a
note, and of the smallest window with a four-line title before and after its export are written
to --artifacts.
"""

import argparse
import base64
import http.server
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unicodedata
import urllib.error
import urllib.request
import zipfile

HOSTILE_TITLE = "<img src=x onerror=\"document.title='pwned';window.__parlivoInjected=1\">"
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


def test_export_flow(h):
    home = h.home("home-export")
    exports = os.path.join(h.scratch, "Exports — été")
    os.makedirs(exports)
    reveal_log = os.path.join(h.scratch, "reveal.log")
    session = h.session(h.env(home, "data-export", PARLIVO_E2E_PICKED_FOLDER=exports,
                              PARLIVO_E2E_REVEAL_LOG=reveal_log))
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the conversation list")
        expect(session.run("return [innerWidth, innerHeight]") == list(WINDOW_SIZE),
               "the page does not get 980 × 680 at start")
        session.wait_for("return document.querySelector('.status-line')?.textContent"
                         " === 'Choisissez une conversation.'", "the listed status")
        session.screenshot(os.path.join(h.artifacts, "welcome.png"))
        check_accessibility(h, session, "welcome")
        expect(session.run("return document.title") == "Parlivo", "the document has no title")

        # The markup title is shown as text, and nothing in it ran.
        titles = rows(session)
        expect(HOSTILE_TITLE in titles, f"the markup title is not shown as text: {titles}")
        expect(session.run("return document.querySelector('.conversation-list img') === null"),
               "the markup title became an element")
        expect(session.run("return window.__parlivoInjected === undefined"
                           " && document.title !== 'pwned'"), "the markup title ran script")

        # Search by a part of the title in another case, then clear it.
        set_search(session, "FAMI")
        session.wait_for("return document.querySelectorAll('.conversation-row').length === 1",
                         "the search to keep one row")
        expect(rows(session) == ["Famille"], f"the search kept {rows(session)}")
        set_search(session, "zzzz")
        session.wait_for("return document.querySelector('[aria-live] > .empty-list')?.textContent"
                         " === 'Aucune conversation correspondante.'", "the no-match sentence")
        check_accessibility(h, session, "a search without result")
        set_search(session, "")
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the full list again")

        # Select, choose the folder, export.
        selected = session.run(
            "const row = [...document.querySelectorAll('.conversation-row')]"
            ".find(r => r.textContent.includes('Famille'));"
            "row.click(); return true;")
        expect(selected, "no Famille row")
        session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                         " === 'Famille'", "the selected conversation")
        session.screenshot(os.path.join(h.artifacts, "selected.png"))
        check_accessibility(h, session, "a conversation selected")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.destination-row')?.textContent"
                         ".includes(arguments[0])", "the chosen folder", 30, exports)
        expect(session.run("return document.querySelector('.folder-path')?.title") == exports,
               "the chosen folder's whole path is not its tooltip")

        expect(session.run(
            "const box = document.querySelector('.export-detail input[type=checkbox]');"
            "return box?.checked === true && box.closest('label').textContent"
            " === 'Convertir les photos et les messages vocaux pour qu’ils s’ouvrent\u00a0partout';"),
            "the media conversion box is not there, checked, with its label")

        # Return in the name field creates the ZIP, as the default button of a Mac form.
        window_id, _ = window_geometry(h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id],
                       env=dict(os.environ, DISPLAY=h.display), check=True)
        session.run("document.querySelector('.form-field input').focus()")
        press_keys(h.display, "Return")
        wait_until(lambda: session.status() not in ("Création du ZIP…", "", None), 120,
                   "the export to finish")
        expect(session.status() == "Le ZIP est prêt. Parlivo — Famille.zip",
               f"export status: {session.status()!r}")

        archive = os.path.join(exports, "Parlivo — Famille.zip")
        expect(os.path.isfile(archive), f"no archive at {archive}: {os.listdir(exports)}")
        with zipfile.ZipFile(archive) as zipped:
            names = zipped.namelist()
            transcript_name = "Parlivo — Famille/_chat.txt"
            expect(transcript_name in names, f"archive holds {names}")
            expect("Parlivo — Famille/Médias/IMG_1.PNG" in names, f"archive holds {names}")
            transcript = zipped.read(transcript_name).decode()
            voice = zipped.read("Parlivo — Famille/Médias/Audio Message.opus")
        expect(voice.startswith(b"OggS") and b"OpusHead" in voice[:64],
               "the voice message did not become Ogg Opus")
        expect("Médias/Audio Message.opus" in transcript, f"unexpected transcript:\n{transcript}")
        expect("On se retrouve dimanche ?" in transcript and "Moi: Oui, à midi chez Mamie." in
               transcript, f"unexpected transcript:\n{transcript}")

        check_accessibility(h, session, "a ZIP made")
        # On Linux the archive is shown in the folder's file manager, not the Finder.
        session.click_button("Afficher dans le dossier")
        wait_until(lambda: os.path.exists(reveal_log), 10, "the reveal request")
        with open(reveal_log) as log:
            expect(log.read().splitlines() == [archive], "the reveal got another path")

        check_window_limits(h, session)
        check_bridge_refusals(session)
        check_page_stays_home(session)
        check_contacts_prompt_leaves_window_free(h, session)
        check_since_last_export(h, session, home, exports)
    finally:
        session.close()


def add_family_message(home, text, minute):
    """A message from the user that Messages adds to "Famille" while the window is open."""
    with sqlite3.connect(os.path.join(home, "Library/Messages/chat.db")) as db:
        chat = db.execute("SELECT ROWID FROM chat WHERE display_name = 'Famille'").fetchone()[0]
        date = (int(time.mktime((2024, 5, 13, 10, minute, 0, 0, 0, -1))) - 978307200) * 10**9
        cursor = db.execute(
            "INSERT INTO message (guid, text, date, is_from_me, handle_id, service) "
            "VALUES (?, ?, ?, 1, 0, 'iMessage')", (f"E2E-{text}", text, date))
        db.execute("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)",
                   (chat, cursor.lastrowid, date))


def check_since_last_export(h, session, home, exports):
    """After the first ZIP, "Depuis le dernier export" is offered with its date; each ZIP of it
    holds only the messages added since the one before, and one with nothing new is refused."""
    overview = "return document.querySelector('.detail-header .conversation-overview')?.textContent ?? ''"
    session.wait_for(overview + ".match(/^\\d+ messages, le 12 mai 2024/) !== null", "the overview")
    session.wait_for("return [...document.querySelector('.period-choice select').options]"
                     ".some(o => o.value === 'new'"
                     " && o.textContent.startsWith('Depuis le dernier export (le '))",
                     "the since-the-last-export choice")
    session.run("const choice = document.querySelector('.period-choice select');"
                "choice.value = 'new'; choice.dispatchEvent(new Event('change', {bubbles: true}));")
    session.wait_for(overview + " === 'Aucun nouveau message depuis le dernier export.'",
                     "nothing new in the overview")
    session.click_button("Créer le ZIP")
    wait_until(lambda: session.status() == "Aucun nouveau message depuis le dernier export.", 60,
               "the refusal of an export with nothing new")

    for n, text in enumerate(["Premier ajout", "Second ajout"], start=2):
        add_family_message(home, text, n)
        session.click_button("Créer le ZIP")
        wait_until(lambda: session.status() not in ("Création du ZIP…", "", None), 120,
                   "the export since the last one")
        expect(session.status() == f"Le ZIP est prêt. Parlivo — Famille ({n}).zip",
               f"export status: {session.status()!r}")
        archive = os.path.join(exports, f"Parlivo — Famille ({n}).zip")
        expect(os.path.isfile(archive), f"no archive at {archive}: {os.listdir(exports)}")
        with zipfile.ZipFile(archive) as zipped:
            transcript = zipped.read("Parlivo — Famille/_chat.txt").decode()
        entries = [line for line in transcript.splitlines() if line.startswith("[")]
        expect(len(entries) == 1 and entries[0].endswith(f"Moi: {text}"),
               f"the ZIP since the last export holds:\n{transcript}")
        session.wait_for(overview + " === 'Aucun nouveau message depuis le dernier export.'",
                         "the overview after the export")


def check_window_limits(h, session):
    window_id, properties = window_geometry(h.display)
    expect(f"program specified minimum size: {MINIMUM_SIZE[0]} by {MINIMUM_SIZE[1]}" in properties,
           f"minimum size hints: {properties}")
    expect("Icon (128 x 128)" in properties, "the window has no 128 px icon")
    env = dict(os.environ, DISPLAY=h.display)
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, check=True)

    # Keys reach the page's fields, with the usual editing shortcuts.
    search_value = "return document.querySelector('.search-field input').value"
    session.run("document.querySelector('.search-field input').focus()")
    subprocess.run(["xdotool", "type", "--delay", "20", "Famille"], env=env, check=True)
    wait_until(lambda: session.run(search_value) == "Famille", 10, "typed text in the search")
    subprocess.run(["xdotool", "key", "ctrl+a", "ctrl+x"], env=env, check=True)
    wait_until(lambda: session.run(search_value) == "", 10, "Ctrl+A, Ctrl+X to cut the text")
    subprocess.run(["xdotool", "key", "ctrl+v", "ctrl+v"], env=env, check=True)
    wait_until(lambda: session.run(search_value) == "FamilleFamille", 10, "Ctrl+V to paste it")
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], env=env, check=True)
    wait_until(lambda: session.run(search_value) == "", 10, "the search to be cleared")

    # Outside a text field, Ctrl+A selects nothing: the screen is not a document.
    session.run("document.activeElement.blur(); getSelection().removeAllRanges();")
    press_keys(h.display, "ctrl+a")
    time.sleep(0.3)
    selected = session.run("return [getSelection().toString(),"
                           " getComputedStyle(document.querySelector('h1')).webkitUserSelect,"
                           " getComputedStyle(document.querySelector('.search-field input'))"
                           "  .webkitUserSelect]")
    expect(selected == ["", "none", "text"], f"Ctrl+A outside a field, and what selects: {selected}")

    # Ctrl+plus zooms the page in steps; at 200 % it is one column as wide as the window, with
    # nothing cut off and nothing to scroll sideways. Ctrl+minus and Ctrl+0 bring it back.
    def zoomed_to(level):
        # The page's width in CSS pixels, rounded down by the engine.
        return abs(session.run("return innerWidth") - WINDOW_SIZE[0] / level) < 1

    press_keys(h.display, "ctrl+plus")
    wait_until(lambda: zoomed_to(1.1), 10, "Ctrl+plus to zoom the page to 110 %")
    press_keys(h.display, "ctrl+equal", "ctrl+plus", "ctrl+plus", "ctrl+plus")
    wait_until(lambda: zoomed_to(2.0), 10, "the page to zoom to 200 %")
    reflow = session.run(
        "const box = s => document.querySelector(s).getBoundingClientRect();"
        "const sidebar = box('.conversation-sidebar'), pane = box('.detail-pane');"
        "return {wide: document.documentElement.scrollWidth - innerWidth,"
        " stacked: pane.top >= sidebar.bottom - 1 && Math.abs(pane.left - sidebar.left) < 1,"
        " paneFits: pane.right <= innerWidth};")
    expect(reflow == {"wide": 0, "stacked": True, "paneFits": True}, f"at 200 %: {reflow}")
    session.screenshot(os.path.join(h.artifacts, "zoom-200.png"))
    check_accessibility(h, session, "the page at 200 %")
    press_keys(h.display, "ctrl+minus")
    wait_until(lambda: zoomed_to(1.75), 10, "Ctrl+minus to zoom the page out")
    press_keys(h.display, "ctrl+0")
    wait_until(lambda: zoomed_to(1.0), 10, "Ctrl+0 to reset the zoom")
    # Ctrl+scroll, which a mouse wheel sends by accident, leaves the page at its size.
    subprocess.run(["xdotool", "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"],
                   env=env, check=True)
    time.sleep(0.5)
    expect(session.run("return [innerWidth, innerHeight, devicePixelRatio]") ==
           [WINDOW_SIZE[0], WINDOW_SIZE[1], 1], "Ctrl+scroll zoomed the page")


def check_bridge_refusals(session):
    post = ("const [message, done] = arguments;"
            "window.webkit.messageHandlers.parlivo.postMessage(JSON.stringify(message))"
            ".then(reply => done(JSON.parse(reply)), error => done({rejected: String(error)}));")
    ungranted = session.run_async(post, {"command": "fs:read_file", "args": {"path": "/etc"}})
    expect(list(ungranted) == ["error"], f"an ungranted service was answered: {ungranted}")
    unknown = session.run_async(post, {"command": "List_conversations", "args": {}})
    expect(list(unknown) == ["error"], f"an unknown command was answered: {unknown}")
    version = session.run_async(post, {"command": "app:version", "args": {}})
    expect(version == {"ok": "0.1.8"}, f"app:version answered {version}")
    listed = session.run_async(post, {"command": "list_conversations", "args": {}})
    expect(isinstance(listed.get("ok"), list) and len(listed["ok"]) >= 2,
           f"list_conversations answered {listed}")
    refused_url = session.run_async(post, {"command": "opener:open_url",
                                           "args": {"url": "file:///etc/passwd"}})
    expect(list(refused_url) == ["error"], f"a file URL was opened: {refused_url}")


class Recorder(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        Recorder.requests.append(self.path)
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def check_page_stays_home(session):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    remote = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        opened = session.run(
            "const remote = arguments[0];"
            "const image = new Image(); image.src = remote + '/image.png';"
            "document.body.appendChild(image);"
            "fetch(remote + '/fetch').catch(() => {});"
            "const frame = document.createElement('iframe'); frame.src = remote + '/frame';"
            "document.body.appendChild(frame);"
            "const popup = window.open(remote + '/popup');"
            "setTimeout(() => { location.href = remote + '/navigation'; }, 0);"
            "return popup === null;", remote)
        expect(opened, "window.open gave a window")
        time.sleep(2)
        expect(session.run("return location.href") == "parlivo://app/",
               "the page navigated away from the application")
        expect(Recorder.requests == [], f"remote content was requested: {Recorder.requests}")
        missing = session.run_async(
            "const done = arguments[0];"
            "fetch('/assets/missing.js').then(r => done(r.status), () => done('failed'));")
        expect(missing != 200, "a path outside the page was served")
    finally:
        server.shutdown()


def check_contacts_prompt_leaves_window_free(h, session):
    """The contacts request waits off the main thread: while its question is open, the page's
    other calls are answered, and closing the question settles the request."""
    env = dict(os.environ, DISPLAY=h.display)
    main_window, _ = window_geometry(h.display)
    session.click_button("Afficher les noms des contacts…")

    def question():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "parlivo"],
                               env=env, capture_output=True, text=True).stdout.split()
        return [window for window in found if window != main_window]

    dialog = wait_until(question, 20, "the contacts question")[0]
    expect(session.status() == "Demande d’accès aux contacts…", f"status: {session.status()!r}")
    title = subprocess.run(["xdotool", "getwindowname", dialog], env=env, capture_output=True,
                           text=True).stdout.strip()
    expect(title == "Accès aux contacts", f"the contacts question is titled {title!r}")
    version = session.run_async(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.parlivo.postMessage("
        "JSON.stringify({command: 'app:version', args: {}})).then(done);")
    expect(json.loads(version) == {"ok": "0.1.8"}, "the window was held by the contacts request")
    subprocess.run(["xdotool", "windowfocus", "--sync", dialog], env=env, check=True)
    subprocess.run(["xdotool", "key", "Escape"], env=env, check=True)
    wait_until(lambda: session.status() != "Demande d’accès aux contacts…", 20,
               "the contacts request to settle")
    expect(session.status() in ("Impossible de demander l’accès aux contacts.",
                                "L’accès aux contacts n’a pas été autorisé."),
           f"status after the question was closed: {session.status()!r}")

    # Asked again, Return answers "Autoriser", the default button.
    session.click_button("Afficher les noms des contacts…")
    dialog = wait_until(question, 20, "the contacts question asked again")[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", dialog], env=env, check=True)
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
    session.wait_for("return document.querySelector('.status-line')?.textContent"
                     " === 'Les noms des contacts ont été actualisés.'", "the names granted", 20)
    expect(session.run("const b = [...document.querySelectorAll('button')]"
                       ".find(b => b.textContent === 'Noms des contacts activés');"
                       "return b?.disabled === true"), "the contacts button is not disabled")


LONG_LIST_CHATS = 3000


def focused_title(session):
    return session.run("const row = document.activeElement;"
                       "return row?.classList.contains('conversation-row')"
                       " ? row.querySelector('strong').textContent : null")


def folded(title):
    """A title as the list's type-ahead compares it: trimmed, lower case, accents dropped."""
    decomposed = unicodedata.normalize("NFKD", title.strip().lower())
    return "".join(c for c in decomposed if not unicodedata.combining(c))


def press_keys(display, *keys):
    env = dict(os.environ, DISPLAY=display)
    for key in keys:
        subprocess.run(["xdotool", "key", key], env=env, check=True)


def test_keyboard_and_long_list(h):
    """A long list holds only the rows in view; the keyboard reaches every row through one Tab
    stop; a row far down is scrolled to and selected."""
    home = os.path.join(h.scratch, "home-long")
    subprocess.run([h.home_builder, home, str(LONG_LIST_CHATS - 2)], check=True)
    session = h.session(h.env(home, "data-long"))
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length > 0",
                         "the conversation list")
        titles = session.run_async(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.parlivo.postMessage("
            "JSON.stringify({command: 'list_conversations', args: {}}))"
            ".then(reply => done(JSON.parse(reply).ok.map(c => c.title)));")
        expect(len(titles) == LONG_LIST_CHATS, f"{len(titles)} conversations listed")
        drawn = session.run("return document.querySelectorAll('.conversation-row').length")
        expect(drawn < 60, f"{drawn} rows in the document for {LONG_LIST_CHATS} conversations")
        expect(session.run("const list = document.querySelector('.conversation-list');"
                           "return list.scrollHeight > 50 * arguments[0]", LONG_LIST_CHATS),
               "the scroll bar does not reflect the whole list")

        window_id, _ = window_geometry(h.display)
        env = dict(os.environ, DISPLAY=h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, check=True)
        session.run("document.querySelector('.search-field input').focus()")

        # One Tab stop for the whole list, then the arrow keys, End and Home.
        press_keys(h.display, "Tab")
        wait_until(lambda: focused_title(session) == titles[0], 10, "Tab to reach the list")
        expect(session.run("return document.activeElement.matches(':focus-visible')"),
               "the focused row is not marked as focused")
        for keys, expected in ((["Down", "Down"], titles[2]), (["Up"], titles[1]),
                               (["End"], titles[-1]), (["Home"], titles[0]),
                               (["Page_Down"], None)):
            press_keys(h.display, *keys)
            if expected is None:
                wait_until(lambda: focused_title(session) not in (None, titles[0]), 10,
                           "Page Down to move the focus")
            else:
                wait_until(lambda: focused_title(session) == expected, 10,
                           f"{' '.join(keys)} to focus {expected}")
            expect(session.run("return [...document.querySelectorAll('.conversation-row')]"
                               ".filter(r => r.tabIndex === 0).length") == 1,
                   f"after {keys}: not exactly one row in the Tab order")
        # A letter moves to the next title that starts with it.
        letter = next(folded(t)[0] for t in titles[1:] if folded(t)[:1].isascii()
                      and folded(t)[:1].isalpha() and folded(t)[0] != folded(titles[0])[:1])
        expected = next(t for t in titles[1:] if folded(t).startswith(letter))
        press_keys(h.display, letter)
        wait_until(lambda: focused_title(session) == expected, 10,
                   f"the letter {letter!r} to focus {expected!r}")

        # The list box tells the focused row's place in the whole list and its selection.
        press_keys(h.display, "End", "Up", "Return")
        session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                         " === arguments[0]", "Enter to select the focused row", 10, titles[-2])
        option = session.run("const row = document.activeElement;"
                             "return [row.getAttribute('role'), row.getAttribute('aria-selected'),"
                             " row.getAttribute('aria-posinset'), row.getAttribute('aria-setsize'),"
                             " row.closest('[role=listbox]')?.getAttribute('aria-label')]")
        expect(option == ["option", "true", str(LONG_LIST_CHATS - 1), str(LONG_LIST_CHATS),
                          "Conversations"], f"the selected option: {option}")
        session.screenshot(os.path.join(h.artifacts, "keyboard-focus.png"))
        press_keys(h.display, "shift+Tab")
        wait_until(lambda: session.run("return document.activeElement?.tagName") == "INPUT", 10,
                   "Shift+Tab to leave the list for the search field")
        # Escape clears the search.
        press_keys(h.display, "z", "z", "q")
        session.wait_for("return document.querySelector('.empty-list') !== null",
                         "a search without result")
        press_keys(h.display, "Escape")
        session.wait_for("return document.querySelector('.search-field input').value === ''"
                         " && document.querySelectorAll('.conversation-row').length > 0",
                         "Escape to clear the search", 10)

        # A row far down, scrolled to and clicked.
        far = LONG_LIST_CHATS * 9 // 10
        session.run("document.querySelector('.conversation-list').scrollTop = arguments[0] * 55",
                    far)
        session.wait_for("return [...document.querySelectorAll('.conversation-row strong')]"
                         ".some(s => s.textContent === arguments[0])", "the far row drawn", 10,
                         titles[far])
        row_index = session.run("return [...document.querySelectorAll('.conversation-row')]"
                                ".findIndex(r => r.querySelector('strong').textContent"
                                " === arguments[0]) + 1", titles[far])
        pointer = PagePointer(h, session, window_id)
        pointer.click(f".conversation-row:nth-child({row_index})")
        session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                         " === arguments[0]", "the far row selected", 10, titles[far])
        drawn = session.run("return document.querySelectorAll('.conversation-row').length")
        expect(drawn < 60, f"{drawn} rows in the document far down the list")
        session.screenshot(os.path.join(h.artifacts, "long-list-far-down.png"))

        check_no_browser_controls(h, session, window_id, pointer)
    finally:
        session.close()


def mapped_windows(display):
    listing = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                             env=dict(os.environ, DISPLAY=display)).stdout
    return {line.split()[0] for line in listing.splitlines() if line.strip().startswith("0x")}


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


def check_no_browser_controls(h, session, window_id, pointer):
    """Right-click shows no browser menu (a text field keeps its editing menu), and the reload
    and history keys leave the page as it is."""
    env = dict(os.environ, DISPLAY=h.display)

    def right_click(selector):
        before = mapped_windows(h.display)
        pointer.click(selector, button="3")
        time.sleep(1.0)
        opened = mapped_windows(h.display) - before
        subprocess.run(["xdotool", "key", "Escape"], env=env, check=True)
        time.sleep(0.3)
        return opened

    expect(right_click(".search-field input"), "a text field has no context menu")
    for selector in (".detail-header h2", ".sidebar-header h1", ".conversation-row"):
        opened = right_click(selector)
        expect(not opened, f"right-click on {selector} opened a menu")

    # Reload and history keys, and a script's reload, leave the page and what it holds.
    session.run("window.__parlivoMarker = 'kept';"
                "const input = document.querySelector('.search-field input');"
                "input.value = 'Famille'; input.dispatchEvent(new Event('input', {bubbles: true}));")
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, check=True)
    press_keys(h.display, "F5", "ctrl+r", "ctrl+shift+r", "shift+F5", "ctrl+F5", "alt+Left",
               "alt+Right", "XF86Reload", "XF86Back")
    session.run("setTimeout(() => location.reload(), 0); history.back();")
    time.sleep(1.5)
    kept = session.run("return [window.__parlivoMarker ?? null,"
                       " document.querySelector('.search-field input').value]")
    expect(kept == ["kept", "Famille"], f"the page was reloaded or left: {kept}")


CRASH_PROBE = """
const post = message => window.webkit.messageHandlers.parlivoProbe.postMessage(message);
const until = found => new Promise(done => {
  if (found()) return done();
  const observer = new MutationObserver(() => { if (found()) { observer.disconnect(); done(); } });
  observer.observe(document.documentElement, {childList: true, subtree: true});
});
until(() => document.querySelector('.conversation-row')).then(() => post('listed'));
"""


def web_processes(pid):
    """The WebKit page processes started under the window's process."""
    found = []
    pending = [pid]
    while pending:
        parent = pending.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as listing:
                children = [int(child) for child in listing.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as comm:
                    if comm.read().startswith("WebKitWebProces"):
                        found.append(child)
            except OSError:
                pass
            pending.append(child)
    return found


def test_crashed_page_recovers(h):
    """When the page's process dies, the window loads the page again instead of staying blank."""
    home = h.home("home-crash")
    probe = os.path.join(h.scratch, "crash-probe.js")
    with open(probe, "w") as out:
        out.write(CRASH_PROBE)
    window = subprocess.Popen([h.window, "--probe", probe], env=h.env(home, "data-crash"),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        lines = iter(window.stdout)

        def next_message():
            for line in lines:
                if line.startswith("probe "):
                    return line.rstrip("\n").split(" ", 2)[2]
            return None

        expect(next_message() == "listed", "the first page did not list the conversations")
        processes = wait_until(lambda: web_processes(window.pid), 10, "the page's process")
        for process in processes:
            os.kill(process, 9)
        # The probe runs again in the page loaded afresh; a window left blank says nothing.
        timer = threading.Timer(60, window.kill)
        timer.start()
        try:
            again = next_message()
        finally:
            timer.cancel()
        expect(again == "listed", f"after the page's process died: {again}")
        expect(web_processes(window.pid) != processes, "the page runs in the dead process")
    finally:
        if window.poll() is None:
            window.kill()
            window.wait()


ALBUM_PHOTOS = 24
ALBUM_MISSING = 2
MISSING_NOTE = ("2 pièces jointes ne sont pas sur ce Mac et n’ont pas été incluses. Dans Messages, "
                "ouvrez les informations de la conversation pour télécharger les pièces jointes "
                "depuis iCloud, puis recréez le ZIP.")


def export_view(session):
    """What the page shows of the export under way, or None for the bar once it is gone."""
    return session.run(
        "const bar = document.querySelector('progress.export-progress');"
        "return {bar: bar && [bar.value, bar.max],"
        " phase: document.querySelector('.export-phase')?.textContent ?? null,"
        " cancel: [...document.querySelectorAll('button.cancel-action')]"
        "   .some(b => b.textContent === 'Annuler'),"
        " rowMark: document.querySelector('.conversation-row .row-export')?.textContent"
        "   .replace(/^, /, '') ?? null,"
        " status: document.querySelector('.status-line')?.textContent ?? null,"
        " note: document.querySelector('.missing-note')?.textContent ?? null};")


class CopyGate:
    """Holds an export of the test window at each copy it reports, until released: the window
    reads one byte of this pipe per copy event before handing the event to the page. The test
    thereby moves the export on one step at a time, whatever the speed of the machine."""

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "copy-gate")
        os.mkfifo(self.path)
        # Read-write: opening never waits, and the window's reads wait for our bytes.
        self.pipe = os.open(self.path, os.O_RDWR)

    def release_one(self):
        os.write(self.pipe, b".")

    def open_for_good(self):
        """Lets every further copy through (the window reads the pipe's end)."""
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None


RECORD_PROGRESS = ("window.__progressSeen = [];"
                   "window.addEventListener('parlivo:export-progress',"
                   " e => window.__progressSeen.push(e.detail));")


def copy_events(session):
    return session.run("return window.__progressSeen.filter(p => p.phase === 'copying')")


def next_copy_event(session, gate, seen):
    """Lets one held copy event through and waits until the page has received it."""
    gate.release_one()
    events = wait_until(lambda: (lambda e: len(e) > seen and e)(copy_events(session)), 60,
                        f"copy event {seen + 1} to reach the page")
    expect(len(events) == seen + 1, f"copy events passed the gate: {events}")
    return events[-1]


def test_long_export(h):
    """An export held at each copy shows its progress while the window keeps answering, then the
    note on the photos that were not on the Mac; a second export is cancelled and leaves nothing
    behind. The test moves the export on event by event, so no step depends on timing."""
    home = h.home("home-album", album=True)
    exports = os.path.join(h.scratch, "Exports longs")
    os.makedirs(exports)
    gate = CopyGate(h.scratch)
    session = h.session(h.env(home, "data-album", PARLIVO_E2E_PICKED_FOLDER=exports,
                              PARLIVO_E2E_COPY_GATE=gate.path))
    try:
        session.wait_for("return [...document.querySelectorAll('.conversation-row')]"
                         ".some(r => r.textContent.includes('Vacances'))", "the album chat")
        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Vacances')).click();")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.destination-row')?.textContent"
                         ".includes(arguments[0])", "the chosen folder", 30, exports)
        session.run(RECORD_PROGRESS)
        session.click_button("Créer le ZIP")

        # The first copy event reaches the page; the export is then held at its next copy.
        event = next_copy_event(session, gate, 0)
        phase = f"Copie des médias\u202f: {event['done']} sur {event['total']}"
        copying = wait_until(lambda: (lambda v: v["phase"] == phase and v)(export_view(session)),
                             30, f"the page to show {phase!r}")
        # The first photo is missing: it leaves the total rather than counting as copied.
        expect(event == {"phase": "copying", "done": 0, "total": ALBUM_PHOTOS - 1},
               f"copy event: {event}")
        expect(copying["bar"] == [event["done"], event["total"]], f"bar for {phase}: {copying}")
        expect(copying["cancel"], f"no cancel button during the export: {copying}")
        expect(copying["status"] == "Création du ZIP…", f"status during export: {copying}")
        expect(copying["rowMark"] == "ZIP en cours", f"the row during its export: {copying}")
        session.screenshot(os.path.join(h.artifacts, "export-progress.png"))
        check_accessibility(h, session, "an export under way")

        # The window's thread answers a shell service at once while the export runs.
        answered = session.run_async(
            "const done = arguments[0]; const start = performance.now();"
            "window.webkit.messageHandlers.parlivo.postMessage("
            "  JSON.stringify({command: 'app:name', args: {}}))"
            ".then(reply => done([JSON.parse(reply), performance.now() - start]));")
        expect(answered[0] == {"ok": "Parlivo"}, f"app:name during the export: {answered}")
        expect(answered[1] < 2000, f"app:name took {answered[1]:.0f} ms during the export")
        expect(export_view(session)["bar"] is not None, "the export ended before app:name answered")

        # Each copy count the page hears of is shown while the export is held at the next one
        # (the last is followed at once by the writing step); the counts only go up and the
        # totals only down, each event bringing one or the other, and they end at the photos
        # that are on the Mac.
        seen = [(event["done"], event["total"])]
        while seen[-1][0] < seen[-1][1]:
            event = next_copy_event(session, gate, len(seen))
            seen.append((event["done"], event["total"]))
            if event["done"] == event["total"]:
                break
            phase = f"Copie des médias\u202f: {event['done']} sur {event['total']}"
            shown = wait_until(lambda: (lambda v: v["phase"] == phase and v)(export_view(session)),
                               30, f"the page to show {phase!r}")
            expect(shown["bar"] == [event["done"], event["total"]], f"bar for {phase}: {shown}")
        steps = list(zip(seen, seen[1:]))
        expect(len(seen) >= 2 and all(
            a[0] <= b[0] and a[1] >= b[1] and a != b for a, b in steps), f"copy counts seen: {seen}")
        present = ALBUM_PHOTOS - ALBUM_MISSING
        expect(seen[-1] == (present, present), f"copy counts seen: {seen}")

        final = wait_until(lambda: (lambda v: (
            v["bar"] is None and v["status"] != "Création du ZIP…") and v)(
            export_view(session)), 120, "the export to finish")
        expect(final["status"] == "Le ZIP est prêt. Parlivo — Vacances.zip",
               f"export status: {final}")
        expect(final["rowMark"] is None, f"the row still marked after its export: {final}")
        expect(final["note"] == MISSING_NOTE, f"missing note: {final['note']!r}")
        expect(not final["cancel"], "the cancel button outlived the export")
        session.screenshot(os.path.join(h.artifacts, "export-missing-note.png"))
        check_smallest_window_with_note(h, session)

        archive = os.path.join(exports, "Parlivo — Vacances.zip")
        with zipfile.ZipFile(archive) as zipped:
            media = [n for n in zipped.namelist() if "/Médias/" in n and not n.endswith("/")]
        expect(len(media) == ALBUM_PHOTOS - ALBUM_MISSING, f"archive media: {media}")

        # A second export, cancelled while the gate holds it before its first copy reaches the
        # page: no new file, and the note is gone.
        before = sorted(os.listdir(exports))
        session.run(RECORD_PROGRESS)
        session.click_button("Créer le ZIP")
        # Its first event comes from the export thread once the export runs: the cancel then
        # reaches this export, not one still waiting to start.
        session.wait_for("return window.__progressSeen.length > 0", "the second export to start")
        started = wait_until(lambda: (lambda v: v["bar"] is not None and v)(export_view(session)),
                             30, "the progress bar of the second export")
        expect(started["note"] is None, f"the note stayed during a new export: {started}")
        # A second press on "Créer le ZIP" makes no second ZIP of the same conversation.
        session.click_button("Créer le ZIP")
        session.wait_for("return document.querySelector('.status-line')?.textContent === "
                         "'Le ZIP de cette conversation est déjà en cours de création.'",
                         "the second press to be refused", 10)
        # Escape, with the focus on "Annuler", cancels; the focus then goes to "Créer le ZIP"
        # rather than to the page's body.
        window_id, _ = window_geometry(h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id],
                       env=dict(os.environ, DISPLAY=h.display), check=True)
        session.run("document.querySelector('.cancel-action').focus(); window.__escaped = false;"
                    "document.addEventListener('keydown', e => {"
                    " if (e.key === 'Escape') window.__escaped = true; });")
        press_keys(h.display, "Escape")
        # The page's own Escape handler, registered first, has sent the cancel by then.
        session.wait_for("return window.__escaped", "Escape to reach the page", 10)
        time.sleep(0.5)
        gate.open_for_good()
        ended = wait_until(lambda: (lambda v: v["bar"] is None and v)(export_view(session)), 60,
                           "the cancelled export to settle")
        expect(ended["status"] == "Création annulée.", f"cancelled status: {ended}")
        focused = session.run("return document.activeElement?.textContent ?? null")
        expect(focused == "Créer le ZIP", f"the focus after the cancel went to {focused!r}")
        expect(ended["note"] is None, f"a note after a cancel: {ended}")
        expect(sorted(os.listdir(exports)) == before,
               f"the cancel left {sorted(os.listdir(exports))}, before {before}")
    finally:
        # A held export would keep the window from closing.
        gate.open_for_good()
        session.close()


def check_smallest_window_with_note(h, session):
    """At the smallest window, after an export with a note, nothing overlaps and nothing
    scrolls."""
    session._request("POST", f"/session/{session.session}/window/rect",
                     {"width": 400, "height": 300})
    wait_until(lambda: session.run("return [innerWidth, innerHeight]") == list(MINIMUM_SIZE), 10,
               "the window at its smallest size")
    layout = session.run(
        "const box = s => document.querySelector(s).getBoundingClientRect();"
        "const status = box('.status-area'), reveal = box('.reveal-action'),"
        " card = box('.detail-card'), pane = document.querySelector('.detail-pane');"
        "return {overlap: Math.max(0, reveal.bottom - status.top, card.bottom - status.top),"
        " pageScrolls: document.documentElement.scrollHeight > innerHeight"
        "  || document.documentElement.scrollWidth > innerWidth,"
        " paneOverflows: pane.scrollHeight > pane.clientHeight};")
    expect(layout == {"overlap": 0, "pageScrolls": False, "paneOverflows": False},
           f"at {MINIMUM_SIZE[0]} × {MINIMUM_SIZE[1]} with a note: {layout}")
    session.screenshot(os.path.join(h.artifacts, "minimum-with-note.png"))
    check_accessibility(h, session, "the smallest window, with a note")


FOCUSED_CONTROL = (
    "const e = document.activeElement;"
    "if (!e || e === document.body) return null;"
    "if (e.matches('.search-field input')) return 'search';"
    "if (e.classList.contains('conversation-row')) return 'row';"
    "const name = e.labels?.[0]?.textContent ?? e.getAttribute('aria-label') ?? e.textContent;"
    "return name.replace(/\\u00a0/g, ' ').trim();")


def test_tab_cycle(h):
    """Tab goes through every control of the export form and back round to the search field,
    Shift+Tab the other way, and the keys still reach the page afterwards."""
    home = h.home("home-tab")
    folder = os.path.join(h.scratch, "Exports Tab")
    os.makedirs(folder)
    session = h.session(h.env(home, "data-tab", PARLIVO_E2E_PICKED_FOLDER=folder))
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the conversation list")
        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Famille')).click();")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path') !== null", "the folder")
        window_id, _ = window_geometry(h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id],
                       env=dict(os.environ, DISPLAY=h.display), check=True)
        session.run("document.querySelector('.search-field input').focus()")
        reached = []
        previous = "search"
        for _ in range(12):
            press_keys(h.display, "Tab")
            # Every Tab moves the focus on, to another control.
            previous = wait_until(lambda: (lambda now: now != previous and now)(
                session.run(FOCUSED_CONTROL)) or None, 5, f"Tab to move on from {previous!r}")
            reached.append(previous)
            if previous == "search":
                break
        expect(reached == ["row", "Afficher les noms des contacts…", "Ajouter une sauvegarde…",
                           "Votre nom dans le ZIP",
                           "Convertir les photos et les messages vocaux pour qu’ils s’ouvrent "
                           "partout", "Choisir…", "Créer le ZIP", "search"],
               f"Tab went through {reached}")
        press_keys(h.display, "shift+Tab")
        wait_until(lambda: session.run(FOCUSED_CONTROL) == "Créer le ZIP", 5,
                   "Shift+Tab from the search field to the last control")
        press_keys(h.display, "Tab", "F")
        wait_until(lambda: session.run("return document.querySelector('.search-field input')"
                                       ".value") == "F", 5, "a key typed after going round")
    finally:
        session.close()


def layout_of_detail(session):
    return session.run(
        "const box = s => document.querySelector(s)?.getBoundingClientRect() ?? null;"
        "const title = document.querySelector('.export-detail h2');"
        "const status = box('.status-area'), card = box('.detail-card'),"
        " reveal = box('.reveal-action'), pane = document.querySelector('.detail-pane');"
        "const style = getComputedStyle(title);"
        "return {button: box('.export-button').top,"
        " titleLines: Math.round(title.clientHeight / parseFloat(style.lineHeight)),"
        " titleCut: title.scrollHeight > title.clientHeight,"
        " breaksWords: style.overflowWrap !== 'normal' || style.wordBreak !== 'normal',"
        " overlap: Math.max(0, card.bottom - status.top, reveal ? reveal.bottom - status.top : 0),"
        " pageScrolls: document.documentElement.scrollHeight > innerHeight"
        "  || document.documentElement.scrollWidth > innerWidth,"
        " paneOverflows: pane.scrollHeight > pane.clientHeight};")


def test_smallest_window_long_title(h):
    """At 760 × 520, a four-line group title is cut after two lines with its whole text in a
    tooltip, the export form stays where a short title leaves it, and after an export with a
    note the status and the note come under the card, covering nothing."""
    home = h.home("home-long-title", long_title=True)
    exports = os.path.join(h.scratch, "Exports titre long")
    os.makedirs(exports)
    session = h.session(h.env(home, "data-long-title", PARLIVO_E2E_PICKED_FOLDER=exports))
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 3",
                         "the conversation list")
        session._request("POST", f"/session/{session.session}/window/rect",
                         {"width": 400, "height": 300})
        wait_until(lambda: session.run("return [innerWidth, innerHeight]") == list(MINIMUM_SIZE),
                   10, "the window at its smallest size")

        def select(title_part):
            session.run("[...document.querySelectorAll('.conversation-row')]"
                        ".find(r => r.textContent.includes(arguments[0])).click();", title_part)
            session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                             ".includes(arguments[0])", f"{title_part} selected", 10, title_part)

        # A word longer than the pane (the markup title has one) is cut, never widening the
        # pane or pushing the form out of view.
        select("onerror")
        wide = session.run("const pane = document.querySelector('.detail-pane');"
                           "const card = document.querySelector('.detail-card')"
                           ".getBoundingClientRect();"
                           "return [pane.scrollWidth <= pane.clientWidth,"
                           " card.right <= pane.getBoundingClientRect().right]")
        expect(wide == [True, True], f"a title with a long word widened the pane: {wide}")
        select("Famille")
        short = layout_of_detail(session)
        select("Anniversaire surprise")
        title = session.run("return document.querySelector('.export-detail h2').textContent")
        long = layout_of_detail(session)
        expect(long["titleLines"] == 2 and long["titleCut"] and not long["breaksWords"],
               f"the long title: {long}")
        expect(long["button"] == short["button"],
               f"the form moved with the title: {short['button']} then {long['button']}")

        # Its whole text shows in a tooltip once the pointer is over it, and so does a row's.
        window_id, _ = window_geometry(h.display)
        pointer = PagePointer(h, session, window_id)
        pointer.move(".export-detail h2")
        wait_until(lambda: session.run("return document.querySelector('.export-detail h2')"
                                       ".title") == title, 5, "the title's tooltip")
        row_title = ".conversation-row.is-selected strong"
        pointer.move(row_title)
        wait_until(lambda: session.run("return document.querySelector(arguments[0]).title",
                                       row_title) == title, 5, "the row title's tooltip")
        session.screenshot(os.path.join(h.artifacts, "minimum-long-title.png"))

        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path') !== null", "the folder")
        session.click_button("Créer le ZIP")
        session.wait_for("return document.querySelector('.status-line')?.textContent"
                         ".startsWith('Le ZIP est prêt. Parlivo — ')", "the export", 60)
        session.wait_for("return document.querySelector('.missing-note') !== null", "the note")
        after = layout_of_detail(session)
        # Nothing covers anything. Four lines of title, a file name as long and the note do not
        # all fit at this size: the pane alone scrolls, by just enough to show the note whole,
        # and "Créer le ZIP" stays in view.
        in_view = session.run(
            "const pane = document.querySelector('.detail-pane').getBoundingClientRect();"
            "const note = document.querySelector('.missing-note').getBoundingClientRect();"
            "const button = document.querySelector('.export-button').getBoundingClientRect();"
            "return note.bottom <= pane.bottom && button.top >= pane.top;")
        expect({k: after[k] for k in ("overlap", "pageScrolls")} ==
               {"overlap": 0, "pageScrolls": False} and in_view,
               f"at {MINIMUM_SIZE[0]} × {MINIMUM_SIZE[1]} with a long title and the note: {after},"
               f" note and button in view: {in_view}")
        session.screenshot(os.path.join(h.artifacts, "minimum-long-title-note.png"))
        check_accessibility(h, session, "the smallest window, a long title and the note")
    finally:
        session.close()


WINDOW_KEYS_PROBE = """
const post = message => window.webkit.messageHandlers.parlivoProbe.postMessage(message);
const seen = new Set();
const tell = (name, found) => {
  if (!seen.has(name) && found()) { seen.add(name); post(name + ' ' + document.visibilityState); }
};
const look = () => {
  tell('drawn', () => document.querySelector('.messenger-shell'));
  tell('listed', () => document.querySelector('.conversation-row'));
};
look();
new MutationObserver(look).observe(document.documentElement, {childList: true, subtree: true});
"""


def test_window_keys_and_first_screen(h):
    """The window appears with its page drawn, never blank; Ctrl+Q and Ctrl+W end it."""
    home = h.home("home-keys")
    probe = os.path.join(h.scratch, "keys-probe.js")
    with open(probe, "w") as out:
        out.write(WINDOW_KEYS_PROBE)
    env = dict(os.environ, DISPLAY=h.display)
    for key in ("ctrl+q", "ctrl+w"):
        errors = tempfile.TemporaryFile(mode="w+")
        window = subprocess.Popen([h.window, "--probe", probe], env=h.env(home, "data-keys"),
                                  stdout=subprocess.PIPE, stderr=errors, text=True)
        # A window that never lists would hold the reading of its output for ever.
        timer = threading.Timer(60, window.kill)
        timer.start()
        try:
            shown = []

            def watch():
                while window.poll() is None and not shown:
                    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                            "^Parlivo$"], env=env, capture_output=True,
                                           text=True).stdout.split()
                    if found:
                        shown.append((time.monotonic_ns(), found[0]))
                    time.sleep(0.01)

            watcher = threading.Thread(target=watch)
            watcher.start()
            messages = {}
            for line in window.stdout:
                if line.startswith("probe "):
                    _, at, text = line.rstrip("\n").split(" ", 2)
                    name, visibility = text.split(" ")
                    messages[name] = (int(at), visibility)
                    if name == "listed":
                        break
            watcher.join(timeout=30)
            expect(shown, "the window never appeared")
            # The page drew its first screen while the window was still hidden (a page reads
            # "visible" from the moment its window is on screen).
            expect(messages["drawn"][1] == "hidden",
                   f"the window appeared before its page was drawn: {messages}")
            subprocess.run(["xdotool", "windowfocus", "--sync", shown[0][1]], env=env, check=True)
            press_keys(h.display, key)
            returncode = window.wait(timeout=20)
            errors.seek(0)
            stderr = errors.read()
            expect(ended_cleanly(returncode, stderr),
                   f"{key} did not end the window cleanly ({returncode}): {stderr[-2000:]}")
        finally:
            errors.close()
            timer.cancel()
            if window.poll() is None:
                window.kill()
                window.wait()


def test_reveal_without_file_manager(h):
    """With no file manager on the bus and no application for folders, the reveal says that
    the folder could not be opened instead of doing nothing."""
    home = h.home("home-reveal")
    exports = os.path.join(h.scratch, "Exports sans gestionnaire")
    os.makedirs(exports)
    no_applications = os.path.join(h.scratch, "no-applications")
    os.makedirs(no_applications)
    session = h.session(h.env(home, "data-reveal", PARLIVO_E2E_PICKED_FOLDER=exports,
                              XDG_DATA_DIRS=no_applications,
                              GSETTINGS_SCHEMA_DIR="/usr/share/glib-2.0/schemas"))
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the conversation list")
        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Famille')).click();")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path') !== null", "the folder")
        session.click_button("Créer le ZIP")
        session.wait_for("return document.querySelector('.reveal-action') !== null", "the ZIP",
                         60)
        session.click_button("Afficher dans le dossier")
        session.wait_for("return document.querySelector('.status-line')?.textContent"
                         " === 'Impossible d’ouvrir le dossier du ZIP.'", "the failed reveal", 40)
        check_accessibility(h, session, "a reveal that found no file manager")
    finally:
        session.close()


def test_no_display(h):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    finished = subprocess.run([h.window], env=env, capture_output=True, text=True, timeout=30)
    expect(finished.returncode != 0, "the window started without a display")
    expect(finished.stderr.startswith("Impossible de lancer Parlivo : "),
           f"diagnostic: {finished.stderr!r}")


def test_access_needed(h):
    # A database that is there but cannot be read, as without Full Disk Access.
    home = h.home("home-unreadable", with_messages=False)
    os.makedirs(os.path.join(home, "Library", "Messages"))
    with open(os.path.join(home, "Library", "Messages", "chat.db"), "w") as database:
        database.write("pas une base")
    session = h.session(h.env(home, "data-unreadable"))
    try:
        session.wait_for("return document.querySelector('.permission-state h2')?.textContent"
                         " === 'Autoriser l’accès à Messages'", "the access-needed screen")
        expect(session.status() == "L’accès à Messages est nécessaire pour afficher vos "
               "conversations.", f"status: {session.status()!r}")
        session.screenshot(os.path.join(h.artifacts, "access-needed.png"))
        check_accessibility(h, session, "access needed")
    finally:
        session.close()


def test_no_messages_history(h):
    """Without any chat.db no access would help: the page says so, and offers no search and no
    contact names while there is no list."""
    home = h.home("home-empty", with_messages=False)
    session = h.session(h.env(home, "data-empty"))
    try:
        session.wait_for("return document.querySelector('.permission-state h2')?.textContent"
                         " === 'Aucune conversation à exporter'", "the no-history screen")
        expect(session.status() == "Aucun historique Messages sur ce Mac.",
               f"status: {session.status()!r}")
        expect(session.run("return [...document.querySelectorAll('button')]"
                           ".every(b => !b.textContent.startsWith('Ouvrir'))"),
               "the settings are offered without a database")
        expect(session.run("return document.querySelector('.search-field input').disabled"
                           " && [...document.querySelectorAll('button')].find(b => b.textContent"
                           " === 'Afficher les noms des contacts…')?.disabled === true"),
               "the search or the contacts button is enabled without a list")
        session.screenshot(os.path.join(h.artifacts, "no-history.png"))
        check_accessibility(h, session, "no Messages history")
    finally:
        session.close()


def type_backup_password(session, password):
    session.run("const field = document.querySelector('input[type=password]');"
                "field.value = arguments[0];"
                "field.dispatchEvent(new Event('input', {bubbles: true}));", password)
    session.click_button("Déverrouiller")


def test_phone_backup_only(h):
    """A Mac without Messages history and one encrypted phone backup: the backup is offered at
    once, a wrong password is told beside the field, the right one lists the phone's
    conversations, and one of them is exported from the backup."""
    home = h.home("home-phone", with_messages=False)
    subprocess.run([h.home_builder, home, "--phone-only"], check=True)
    exports = os.path.join(h.scratch, "Exports du téléphone")
    os.makedirs(exports)
    session = h.session(h.env(home, "data-phone", PARLIVO_E2E_PICKED_FOLDER=exports))
    try:
        session.wait_for("return document.querySelector('input[type=password]') !== null",
                         "the backup's password field")
        expect(session.run("return document.querySelector('.source-choice input:checked')"
                           "?.closest('label').textContent")
               == "iPhone de Camille · sauvegarde du 3 janvier 2027, sauvegarde chiffrée",
               "the backup is not the source chosen, with its date and lock")
        expect(session.run("return document.querySelector('.permission-state h2')?.textContent")
               != "Aucune conversation à exporter", "the no-history screen is shown instead")
        session.screenshot(os.path.join(h.artifacts, "backup-locked.png"))
        check_accessibility(h, session, "a locked backup")

        type_backup_password(session, "pas le bon")
        session.wait_for("return document.querySelector('.field-error')?.textContent"
                         " === 'Mot de passe incorrect pour cette sauvegarde.'",
                         "the wrong password's sentence")
        expect(session.run("return document.querySelector('input[type=password]').value") == "",
               "the password stays in its field after the call")
        check_accessibility(h, session, "a wrong backup password")

        type_backup_password(session, "parlivo-demo")
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the backup's conversations", 60)
        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Famille')).click()")
        session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                         " === 'Famille'", "the selected conversation")
        session.wait_for("return document.querySelector('.conversation-overview')"
                         "?.textContent.includes('4 messages')", "the backup's overview")
        check_accessibility(h, session, "an unlocked backup's conversation")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.destination-row')?.textContent"
                         ".includes(arguments[0])", "the chosen folder", 30, exports)
        session.click_button("Créer le ZIP")
        wait_until(lambda: session.status() not in ("Création du ZIP…", "", None), 120,
                   "the export to finish")
        expect(session.status() == "Le ZIP est prêt. Parlivo — Famille.zip",
               f"export status: {session.status()!r}")
        expect(os.listdir(exports) == ["Parlivo — Famille.zip"],
               f"the folder holds {os.listdir(exports)}")
        with zipfile.ZipFile(os.path.join(exports, "Parlivo — Famille.zip")) as zipped:
            names = zipped.namelist()
            expect("Parlivo — Famille/Médias/IMG_1.PNG" in names, f"archive holds {names}")
            transcript = zipped.read("Parlivo — Famille/_chat.txt").decode()
        expect("On se retrouve dimanche ?" in transcript, f"unexpected transcript:\n{transcript}")

        expect(session.run("return JSON.stringify({...localStorage}).includes('parlivo-demo')"
                           " || document.documentElement.outerHTML.includes('parlivo-demo')")
               is False, "the password is kept by the page")

        session.click_button("Verrouiller")
        session.wait_for("return document.querySelector('input[type=password]') !== null"
                         " && document.querySelectorAll('.conversation-row').length === 0",
                         "the backup locked again")
    finally:
        session.close()


class UnlockGate(CopyGate):
    """Holds each unlocking of a backup in the test window as its derivation starts, until
    released: the window reads one byte of this pipe per derivation. The test thereby cancels an
    unlocking while its derivation runs, whatever the speed of the machine."""

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "unlock-gate")
        os.mkfifo(self.path)
        self.pipe = os.open(self.path, os.O_RDWR)


def test_added_backup_unlock_cancelled(h):
    """A backup kept outside the backups folder (on another disk): "Ajouter une sauvegarde…"
    adds the folder chosen in the picker; an unlocking cancelled while its derivation runs is
    answered at once and leaves the backup locked, its field free; the next one lists the
    phone's conversations; the next launch offers the backup again."""
    home = h.home("home-added")
    phone = h.home("home-added-phone", with_messages=False)
    subprocess.run([h.home_builder, phone, "--phone-only"], check=True)
    backups = os.path.join(phone, "Library", "Application Support", "MobileSync", "Backup")
    [name] = os.listdir(backups)
    folder = os.path.join(h.scratch, "Disque externe", "Sauvegarde de Camille")
    os.makedirs(os.path.dirname(folder))
    shutil.move(os.path.join(backups, name), folder)
    gate = UnlockGate(h.scratch)
    env = h.env(home, "data-added", PARLIVO_E2E_PICKED_FOLDER=folder,
                PARLIVO_E2E_UNLOCK_GATE=gate.path)
    chosen_label = ("return document.querySelector('.source-choice input:checked')"
                    "?.closest('label').textContent")
    progress = "return document.querySelector('.unlock-progress')?.textContent"
    session = h.session(env)
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the Mac's conversations")
        expect(session.run("return document.querySelector('.source-choice')") is None,
               "a source choice is shown without any backup")
        session.click_button("Ajouter une sauvegarde…")
        session.wait_for("return document.querySelector('input[type=password]') !== null",
                         "the added backup's password field")
        expect(session.run(chosen_label)
               == "iPhone de Camille · sauvegarde du 3 janvier 2027, sauvegarde chiffrée",
               f"the source chosen is {session.run(chosen_label)!r}")
        check_accessibility(h, session, "an added backup")

        type_backup_password(session, "parlivo-demo")
        session.wait_for(progress + " === 'Déverrouillage de la sauvegarde…'"
                         " && [...document.querySelectorAll('button')]"
                         ".some(b => b.textContent === 'Annuler')", "the unlocking under way")
        check_accessibility(h, session, "a backup being unlocked")
        session.screenshot(os.path.join(h.artifacts, "backup-unlocking.png"))
        # Answered while the derivation is still held at the gate.
        session.click_button("Annuler")
        session.wait_for(progress + " === 'Déverrouillage annulé.'", "the unlocking cancelled")
        expect(session.run("const field = document.querySelector('input[type=password]');"
                           "return !field.disabled && field.getAttribute('aria-invalid') === null"
                           " && document.querySelectorAll('.conversation-row').length === 0"),
               "the cancelled backup is not left locked with its field free")
        check_accessibility(h, session, "a backup's unlocking cancelled")

        gate.open_for_good()
        type_backup_password(session, "parlivo-demo")
        session.wait_for("return document.querySelector('input[type=password]') === null"
                         " && [...document.querySelectorAll('.conversation-row')]"
                         ".some(r => r.textContent.includes('Famille'))",
                         "the added backup's conversations", 60)
        expect(session.run("return document.documentElement.outerHTML.includes('parlivo-demo')")
               is False, "the password is kept by the page")
    finally:
        gate.open_for_good()
        session.close()

    # Remembered in the data folder: offered at the next launch, locked again.
    session = h.session(env)
    try:
        session.wait_for("return [...document.querySelectorAll('.source-choice label')]"
                         ".some(l => l.textContent.startsWith('iPhone de Camille'))",
                         "the added backup at the next launch")
    finally:
        session.close()


class Mount:
    """A mount made for one test and undone after it; `mounted` is False where mounting is not
    permitted."""

    def __init__(self, *arguments):
        self.where = arguments[-1]
        self.mounted = subprocess.run(["mount", *arguments], capture_output=True).returncode == 0

    def undo(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.where], check=True)
            self.mounted = False


def test_names_and_folders(h):
    """With contact names allowed in an earlier launch: the button says so at once, the titles
    are names, and the search still finds a conversation by any of its numbers, a group by its
    members'. Then exports into a read-only folder and onto a full disk say so beside the
    folder."""
    home = h.home("home-names", with_messages=False)
    subprocess.run([h.home_builder, home, "1"], check=True)
    data = os.path.join(h.scratch, "data-names")
    os.makedirs(os.path.join(data, "parlivo", "contacts"))
    with open(os.path.join(data, "parlivo", "contacts", "carnet.vcf"), "w") as card:
        card.write("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Roux;Camille;;;\r\nFN:Camille Roux\r\n"
                   "TEL;TYPE=CELL:06 11 00 00 00\r\nEND:VCARD\r\n")
    os.makedirs(os.path.join(data, "config", "parlivo"))
    with open(os.path.join(data, "config", "parlivo", "contacts-authorization"), "w") as granted:
        granted.write("3\n")
    folder = os.path.join(h.scratch, "Destination")
    os.makedirs(folder)
    session = h.session(h.env(home, "data-names", PARLIVO_E2E_PICKED_FOLDER=folder,
                              LANG="fr_FR.UTF-8"))
    mounts = []
    try:
        session.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent"
                         " === 'Noms des contacts activés' && b.disabled)",
                         "the contact names on at launch")
        session.wait_for("return document.querySelectorAll('.conversation-row').length === 3",
                         "the conversation list")
        expect("Camille Roux" in rows(session), f"no contact name in {rows(session)}")
        for query, found in (("06 11 00 00 00", ["Camille Roux"]), ("+33 6 11", ["Camille Roux"]),
                             ("06 12", ["Famille"]), ("hugo@", ["Famille"])):
            set_search(session, query)
            session.wait_for("return document.querySelectorAll('.conversation-row').length"
                             " === arguments[0]", f"the search for {query!r}", 10, len(found))
            expect(rows(session) == found, f"the search for {query!r} kept {rows(session)}")
        set_search(session, "")
        session.wait_for("return document.querySelectorAll('.conversation-row').length === 3",
                         "the full list again")

        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Famille')).click()")
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path')?.title === arguments[0]",
                         "the chosen folder", 10, folder)

        # An empty name is marked beside its field, and takes the focus.
        session.run("const input = document.querySelector('.form-field input');"
                    "input.value = ''; input.dispatchEvent(new Event('input', {bubbles: true}));")
        session.click_button("Créer le ZIP")
        session.wait_for("return document.querySelector('#self-name-error')?.textContent"
                         " === 'Indiquez votre nom pour reconnaître vos messages dans le ZIP.'"
                         " && document.activeElement === document.querySelector('.form-field input')",
                         "the empty name marked", 10)
        check_accessibility(h, session, "an empty name")
        session.run("const input = document.querySelector('.form-field input');"
                    "input.value = 'Moi'; input.dispatchEvent(new Event('input', {bubbles: true}));")

        def export_fails_beside_the_folder(sentence_start, state):
            session.click_button("Créer le ZIP")
            error = session.wait_for(
                "const e = document.querySelector('#destination-error')?.textContent ?? '';"
                "return e.startsWith(arguments[0]) ? e : null", state, 60, sentence_start)
            expect(session.run("return document.querySelector('.destination-row.is-invalid')"
                               " !== null"), f"the folder is not marked: {state}")
            expect(os.listdir(folder) == [], f"{state} left {os.listdir(folder)}")
            check_accessibility(h, session, state)
            return error

        read_only = Mount("--bind", "-o", "ro", os.path.join(h.scratch, "Destination"), folder)
        mounts.append(read_only)
        if read_only.mounted:
            # A bind mount is read-write until remounted read-only.
            subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
            export_fails_beside_the_folder(
                "Parlivo ne peut pas écrire dans ce dossier. Choisissez-en un autre.",
                "a read-only folder")
            read_only.undo()
        else:
            print("note: read-only mounts are not permitted here; that step was skipped")

        full = Mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", folder)
        mounts.append(full)
        if full.mounted:
            sentence = export_fails_beside_the_folder(
                "Il n’y a pas assez de place dans ce dossier\u202f: il faut environ ", "a full disk")
            expect(sentence.endswith(" sont libres."), f"full disk: {sentence!r}")
            session.screenshot(os.path.join(h.artifacts, "full-disk.png"))
            full.undo()
            # With room again, the ZIP is made and the folder's mark goes.
            session.click_button("Créer le ZIP")
            wait_until(lambda: session.status().startswith("Le ZIP est prêt. "), 60,
                       "the export with room")
            expect(session.run("return document.querySelector('.destination-row.is-invalid')"
                               " === null"), "the folder stayed marked")
        else:
            print("note: tmpfs mounts are not permitted here; the full disk was skipped")
    finally:
        for mount in mounts:
            mount.undo()
        session.close()


def test_listing_held_by_a_locked_database(h):
    """A listing that waits for a database Messages holds locked leaves the window free: the page
    says that the list is loading, keys reach it, and the bridge answers at once; the list comes
    once the lock goes."""
    home = h.home("home-locked", with_messages=False)
    session = h.session(h.env(home, "data-locked"))
    lock = None
    try:
        session.wait_for("return document.querySelector('.permission-state') !== null",
                         "the no-history screen")
        subprocess.run([h.home_builder, home], check=True)
        # Under the rollback journal a writer's exclusive lock keeps readers waiting, as
        # Messages does while it writes; the listing waits up to 5 s for it.
        lock = sqlite3.connect(os.path.join(home, "Library", "Messages", "chat.db"),
                               isolation_level=None)
        lock.execute("PRAGMA journal_mode=DELETE")
        lock.execute("BEGIN EXCLUSIVE")
        session.click_button("Actualiser")
        session.wait_for("return document.querySelector('.list-loading')?.textContent"
                         " === 'Chargement de la liste…'", "the loading line", 3)
        expect(session.run("return [...document.querySelectorAll('button')]"
                           ".some(b => b.textContent === 'Lecture de Messages…')"),
               "the refresh button does not say that it reads")
        check_accessibility(h, session, "a listing under way")

        answered = session.run_async(
            "const done = arguments[0]; const start = performance.now();"
            "window.webkit.messageHandlers.parlivo.postMessage("
            "  JSON.stringify({command: 'app:name', args: {}}))"
            ".then(reply => done([JSON.parse(reply), performance.now() - start]));")
        expect(answered[0] == {"ok": "Parlivo"}, f"app:name during the listing: {answered}")
        expect(answered[1] < 1000, f"app:name took {answered[1]:.0f} ms during the listing")
        window_id, _ = window_geometry(h.display)
        env = dict(os.environ, DISPLAY=h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, check=True)
        # No list yet, so no search field to type in: the key is heard by the page itself.
        session.run("window.__keysHeard = [];"
                    "document.addEventListener('keydown', e => window.__keysHeard.push(e.key));"
                    "document.querySelector('.refresh-action').focus()")
        subprocess.run(["xdotool", "type", "F"], env=env, check=True)
        wait_until(lambda: "F" in session.run("return window.__keysHeard"), 2,
                   "a key typed during the listing")
        expect(session.run("return document.querySelector('.list-loading').textContent") ==
               "Chargement de la liste…", "the listing ended while the database was locked")

        lock.execute("COMMIT")
        lock.close()
        lock = None
        session.run("const input = document.querySelector('.search-field input');"
                    "input.value = ''; input.dispatchEvent(new Event('input', {bubbles: true}));")
        session.wait_for("return document.querySelectorAll('.conversation-row').length >= 2",
                         "the list once the lock is gone")
        expect(session.run("return document.querySelector('.list-loading').textContent") == "",
               "the loading line stayed after the listing")
    finally:
        if lock is not None:
            lock.close()
        session.close()


PROBE_HELPERS = """
const post = message => window.webkit.messageHandlers.parlivoProbe.postMessage(message);
const pause = ms => new Promise(resolve => setTimeout(resolve, ms));
async function until(find) {
  for (let i = 0; i < 600; i++) {
    const found = find();
    if (found) return found;
    await pause(50);
  }
  throw new Error('timed out');
}
const row = title => [...document.querySelectorAll('.conversation-row')]
    .find(r => r.textContent.includes(title));
const button = label => [...document.querySelectorAll('button')]
    .find(b => b.textContent.trim() === label);
async function probe(steps) {
  try { await steps(); } catch (error) { post('error ' + error); }
  post('quit');
}
"""


def test_destination_survives_restart(h):
    home = h.home("home-restart")
    folder = os.path.join(h.scratch, "Dossier choisi")
    os.makedirs(folder)
    env = h.env(home, "data-restart", PARLIVO_E2E_PICKED_FOLDER=folder)
    first = h.run_probe(env, PROBE_HELPERS + """
probe(async () => {
  (await until(() => row('Famille'))).click();
  (await until(() => button('Choisir…'))).click();
  post('stored ' + await until(() => localStorage.getItem('marvek-export-path')));
  await pause(300);
});
""")
    expect(first == [f"stored {folder}", "quit"], f"first launch: {first}")
    env.pop("PARLIVO_E2E_PICKED_FOLDER")
    second = h.run_probe(env, PROBE_HELPERS + """
probe(async () => {
  (await until(() => row('Famille'))).click();
  const destination = await until(() => document.querySelector('.destination-row'));
  post('destination ' + destination.textContent);
});
""")
    expect(len(second) == 2 and folder in second[0] and second[1] == "quit",
           f"second launch: {second}")


def zip_members(path):
    """Each member of a ZIP by its path under the archive's top folder, with its bytes."""
    with zipfile.ZipFile(path) as zipped:
        return {name.split("/", 1)[-1]: zipped.read(name) for name in zipped.namelist()}


def test_several_conversations(h):
    """Three conversations selected with the mouse and the keyboard get one ZIP each in one go,
    each the archive its own export gives, summed up and shown together in the folder."""
    home = os.path.join(h.scratch, "home-several")
    subprocess.run([h.home_builder, home, "2"], check=True)
    exports = os.path.join(h.scratch, "Exports groupés")
    os.makedirs(exports)
    reveal_log = os.path.join(h.scratch, "reveal-several.log")
    session = h.session(h.env(home, "data-several", PARLIVO_E2E_PICKED_FOLDER=exports,
                              PARLIVO_E2E_REVEAL_LOG=reveal_log))
    try:
        session.wait_for("return document.querySelectorAll('.conversation-row').length === 4",
                         "the conversation list")
        titles = rows(session)
        window_id, _ = window_geometry(h.display)
        env = dict(os.environ, DISPLAY=h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, check=True)
        pointer = PagePointer(h, session, window_id)

        # A click, Shift+Down from the keyboard, then Ctrl-click on the last row.
        pointer.click(".conversation-row:nth-child(1)")
        session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                         " === arguments[0]", "the first row selected", 10, titles[0])
        press_keys(h.display, "shift+Down")
        session.wait_for("return document.querySelector('.selection-line')?.textContent"
                         " === '2 conversations sélectionnées'", "Shift+Down to add a row", 10)
        pointer.move(".conversation-row:nth-child(4)")
        subprocess.run(["xdotool", "keydown", "ctrl", "click", "1", "keyup", "ctrl"], env=env,
                       check=True)
        session.wait_for("return document.querySelector('.selection-line')?.textContent"
                         " === '3 conversations sélectionnées'", "Ctrl-click to add a row", 10)
        selected = session.run("return [...document.querySelectorAll('[role=option]')]"
                               ".map(r => r.getAttribute('aria-selected'))")
        expect(selected == ["true", "true", "false", "true"], f"aria-selected: {selected}")
        expect(session.run("return document.querySelector('[role=listbox]')"
                           ".getAttribute('aria-multiselectable')") == "true",
               "the list box does not say it takes several")
        expect(session.run("return document.querySelector('.detail-pane h2')?.textContent")
               == "3 conversations sélectionnées", "the pane does not count the selection")
        session.screenshot(os.path.join(h.artifacts, "several-selected.png"))
        check_accessibility(h, session, "three conversations selected")

        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path') !== null", "the folder")
        session.click_button("Créer 3 ZIP")
        session.wait_for("return document.querySelector('.status-line')?.textContent"
                         ".startsWith('3 ZIP créés.')", "the three ZIPs", 120)
        expect(session.status() == "3 ZIP créés.", f"summary: {session.status()!r}")
        session.screenshot(os.path.join(h.artifacts, "several-made.png"))
        check_accessibility(h, session, "three ZIPs made")
        made = sorted(os.path.join(exports, name) for name in os.listdir(exports))
        expect(len(made) == 3 and all(path.endswith(".zip") for path in made),
               f"the folder holds {os.listdir(exports)}")
        for path in made:
            expect("_chat.txt" in zip_members(path), f"{path} holds no transcript")
        family = os.path.join(exports, "Parlivo — Famille.zip")
        expect(family in made, f"no ZIP of Famille among {made}")

        session.click_button("Afficher dans le dossier")
        wait_until(lambda: os.path.exists(reveal_log), 10, "the reveal request")
        with open(reveal_log) as log:
            revealed = sorted(log.read().splitlines())
        expect(revealed == made, f"the reveal got {revealed}")

        # Famille's own export gives the same archive, under the next free name.
        session.run("[...document.querySelectorAll('.conversation-row')]"
                    ".find(r => r.textContent.includes('Famille')).click();")
        session.wait_for("return document.querySelector('.export-detail h2')?.textContent"
                         " === 'Famille'", "Famille alone", 10)
        session.click_button("Créer le ZIP")
        alone = os.path.join(exports, "Parlivo — Famille (2).zip")
        session.wait_for("return document.querySelector('.status-line')?.textContent"
                         " === 'Le ZIP est prêt. Parlivo — Famille (2).zip'", "Famille's own ZIP", 60)
        expect(zip_members(alone) == zip_members(family),
               "the ZIP made with others differs from the conversation's own")
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", required=True)
    parser.add_argument("--home-builder", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--axe", required=True, help="axe-core's axe.min.js")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    tests = {
        "export_flow": test_export_flow,
        "long_export": test_long_export,
        "access_needed": test_access_needed,
        "no_messages_history": test_no_messages_history,
        "names_and_folders": test_names_and_folders,
        "listing_held_by_a_locked_database": test_listing_held_by_a_locked_database,
        "destination_survives_restart": test_destination_survives_restart,
        "no_display": test_no_display,
        "keyboard_and_long_list": test_keyboard_and_long_list,
        "crashed_page_recovers": test_crashed_page_recovers,
        "tab_cycle": test_tab_cycle,
        "smallest_window_long_title": test_smallest_window_long_title,
        "window_keys_and_first_screen": test_window_keys_and_first_screen,
        "reveal_without_file_manager": test_reveal_without_file_manager,
        "several_conversations": test_several_conversations,
        "phone_backup_only": test_phone_backup_only,
        "added_backup_unlock_cancelled": test_added_backup_unlock_cancelled,
    }
    selected = args.tests or list(tests)
    scratch = tempfile.mkdtemp(prefix="parlivo-e2e-")
    xvfb = Xvfb()
    bus = SessionBus()
    failures = 0
    try:
        harness = Harness(args, xvfb.display, bus.address, scratch)
        for name in selected:
            started = time.monotonic()
            try:
                tests[name](harness)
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


if __name__ == "__main__":
    sys.exit(main())
