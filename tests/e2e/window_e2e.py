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

Screenshots of the welcome, selected and access-needed states, of the page zoomed to 200 % and of
the smallest window after an export with a note are written to --artifacts.
"""

import argparse
import base64
import http.server
import json
import os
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

    def home(self, name, with_messages=True, album=False):
        path = os.path.join(self.scratch, name)
        os.makedirs(path, exist_ok=True)
        if with_messages:
            subprocess.run([self.home_builder, path] + (["--album"] if album else []), check=True)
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
        expect(finished.returncode == 0, f"window exited with {finished.returncode}: {messages}")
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
            " === 'Convertir les photos et les messages vocaux pour qu’ils s’ouvrent partout';"),
            "the media conversion box is not there, checked, with its label")

        # Return in the name field creates the ZIP, as the default button of a Mac form.
        window_id, _ = window_geometry(h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id],
                       env=dict(os.environ, DISPLAY=h.display), check=True)
        session.run("document.querySelector('.form-field input').focus()")
        press_keys(h.display, "Return")
        wait_until(lambda: session.status() not in ("Création du ZIP…", "", None), 120,
                   "the export to finish")
        expect(session.status() == "Le ZIP est prêt.", f"export status: {session.status()!r}")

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
        session.click_button("Afficher dans le Finder")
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
        expect(session.status() == "Le ZIP est prêt.", f"export status: {session.status()!r}")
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

    def click(self, selector, button="1"):
        centre = self.session.run("const r = document.querySelector(arguments[0])"
                                  ".getBoundingClientRect(); return [r.left + r.width / 2,"
                                  " r.top + r.height / 2]", selector)
        subprocess.run(["xdotool", "mousemove", str(self.origin[0] + int(centre[0])),
                        str(self.origin[1] + int(centre[1])), "click", button], env=self.env,
                       check=True)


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
        " cancel: [...document.querySelectorAll('button.text-action')]"
        "   .some(b => b.textContent === 'Annuler'),"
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
        phase = f"Copie des médias\u202f: {event['done']} sur {ALBUM_PHOTOS}"
        copying = wait_until(lambda: (lambda v: v["phase"] == phase and v)(export_view(session)),
                             30, f"the page to show {phase!r}")
        expect(event["total"] == ALBUM_PHOTOS, f"copy event: {event}")
        expect(copying["bar"] == [event["done"], ALBUM_PHOTOS], f"bar for {phase}: {copying}")
        expect(copying["cancel"], f"no cancel button during the export: {copying}")
        expect(copying["status"] == "Création du ZIP…", f"status during export: {copying}")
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
        # (the last is followed at once by the writing step); they only go up, to every photo
        # with a stored path.
        counts = [event["done"]]
        while counts[-1] < ALBUM_PHOTOS:
            event = next_copy_event(session, gate, len(counts))
            expect(event["total"] == ALBUM_PHOTOS, f"copy event: {event}")
            counts.append(event["done"])
            if event["done"] == ALBUM_PHOTOS:
                break
            phase = f"Copie des médias\u202f: {event['done']} sur {ALBUM_PHOTOS}"
            shown = wait_until(lambda: (lambda v: v["phase"] == phase and v)(export_view(session)),
                               30, f"the page to show {phase!r}")
            expect(shown["bar"] == [event["done"], ALBUM_PHOTOS], f"bar for {phase}: {shown}")
        expect(len(counts) >= 2 and counts == sorted(set(counts)), f"copy counts seen: {counts}")

        final = wait_until(lambda: (lambda v: (
            v["bar"] is None and v["status"] != "Création du ZIP…") and v)(
            export_view(session)), 120, "the export to finish")
        expect(final["status"] == "Le ZIP est prêt.", f"export status: {final}")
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


def test_no_display(h):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    finished = subprocess.run([h.window], env=env, capture_output=True, text=True, timeout=30)
    expect(finished.returncode != 0, "the window started without a display")
    expect(finished.stderr.startswith("Impossible de lancer Parlivo : "),
           f"diagnostic: {finished.stderr!r}")


def test_access_needed(h):
    home = h.home("home-empty", with_messages=False)
    session = h.session(h.env(home, "data-empty"))
    try:
        session.wait_for("return document.querySelector('.permission-state h2')?.textContent"
                         " === 'Autoriser l’accès à Messages'", "the access-needed screen")
        expect(session.status() == "L’accès à Messages est nécessaire pour afficher vos "
               "conversations.", f"status: {session.status()!r}")
        session.screenshot(os.path.join(h.artifacts, "access-needed.png"))
        check_accessibility(h, session, "access needed")
    finally:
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
                         "the access-needed screen")
        subprocess.run([h.home_builder, home], check=True)
        # Under the rollback journal a writer's exclusive lock keeps readers waiting, as
        # Messages does while it writes; the listing waits up to 5 s for it.
        lock = sqlite3.connect(os.path.join(home, "Library", "Messages", "chat.db"),
                               isolation_level=None)
        lock.execute("PRAGMA journal_mode=DELETE")
        lock.execute("BEGIN EXCLUSIVE")
        session.click_button("J’ai autorisé l’accès · Actualiser")
        session.wait_for("return document.querySelector('.list-loading')?.textContent"
                         " === 'Chargement de la liste…'", "the loading line", 3)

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
        session.run("document.querySelector('.search-field input').focus()")
        subprocess.run(["xdotool", "type", "F"], env=env, check=True)
        wait_until(lambda: session.run("return document.querySelector('.search-field input')"
                                       ".value") == "F", 2, "a key typed during the listing")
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
        "listing_held_by_a_locked_database": test_listing_held_by_a_locked_database,
        "destination_survives_restart": test_destination_survives_restart,
        "no_display": test_no_display,
        "keyboard_and_long_list": test_keyboard_and_long_list,
        "crashed_page_recovers": test_crashed_page_recovers,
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
