"""Scenarios of the window's end-to-end tests: exports, from the first one to several
conversations, a long export, the bridge's refusals and the chosen folder kept across launches."""

import http.server
import json
import os
import sqlite3
import subprocess
import threading
import time
import zipfile

from e2e_harness import (MINIMUM_SIZE, PagePointer, WINDOW_SIZE, check_accessibility, expect,
                         press_keys, rows, set_search, wait_until, window_geometry)


HOSTILE_TITLE = "<img src=x onerror=\"document.title='pwned';window.__parlivoInjected=1\">"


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
        # At the window's first size, "Annuler" is in view without scrolling the pane.
        cancel_in_view = session.run(
            "const pane = document.querySelector('.detail-pane');"
            "const place = document.querySelector('.cancel-action').getBoundingClientRect();"
            "return pane.scrollTop === 0 && place.bottom <= pane.getBoundingClientRect().bottom;")
        expect(cancel_in_view, "“Annuler” is out of view during the export")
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


def wait_for_overview(session, lines, what):
    """Waits for the lines of the overview under the pane's title; tells those shown if not."""
    shown = "return [...document.querySelectorAll('.detail-header .conversation-overview div')]" \
            ".map(line => line.textContent)"
    try:
        wait_until(lambda: session.run(shown) == lines, 30, what)
    except AssertionError:
        raise AssertionError(f"{what}: the overview shows {session.run(shown)}") from None


def period_choices(session):
    """The period chosen, and the texts of the choices offered."""
    return session.run("const choice = document.querySelector('.period-choice select');"
                       "return [choice.value, [...choice.options].map(o => o.textContent)];")


def choose_period(session, value):
    session.run("const choice = document.querySelector('.period-choice select');"
                "choice.value = arguments[0];"
                "choice.dispatchEvent(new Event('change', {bubbles: true}));", value)


def check_smallest_window_for_several(h, session):
    """At the smallest window, the pane of several conversations fits without scrolling, its
    button in view; the window then goes back to its first size."""
    resize = f"/session/{session.session}/window/rect"
    session._request("POST", resize, {"width": 400, "height": 300})
    wait_until(lambda: session.run("return [innerWidth, innerHeight]") == list(MINIMUM_SIZE), 10,
               "the window at its smallest size")
    layout = session.run(
        "const pane = document.querySelector('.detail-pane');"
        "const button = document.querySelector('.export-button');"
        "const place = button.getBoundingClientRect(), room = pane.getBoundingClientRect();"
        "return {label: button.textContent,"
        " inView: place.top >= room.top && place.bottom <= room.bottom"
        "  && place.left >= room.left && place.right <= room.right && room.bottom <= innerHeight,"
        " paneOverflows: pane.scrollHeight > pane.clientHeight,"
        " pageScrolls: document.documentElement.scrollHeight > innerHeight"
        "  || document.documentElement.scrollWidth > innerWidth};")
    expect(layout == {"label": "Créer 3 ZIP", "inView": True, "paneOverflows": False,
                      "pageScrolls": False},
           f"at {MINIMUM_SIZE[0]} × {MINIMUM_SIZE[1]}, three selected: {layout}")
    session.screenshot(os.path.join(h.artifacts, "several-minimum.png"))
    session._request("POST", resize, {"width": WINDOW_SIZE[0], "height": WINDOW_SIZE[1]})
    wait_until(lambda: session.run("return [innerWidth, innerHeight]") == list(WINDOW_SIZE), 10,
               "the window back at its first size")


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
        # What their ZIPs hold together: Famille's four messages with a photo and a voice
        # message, and the one message of each other conversation.
        expect(session.run("return document.querySelector('.selected-names')?.textContent")
               == f"{titles[0]}, {titles[1]} et {titles[3]}", "the pane does not name the three")
        wait_for_overview(session, ["6 messages, du 1er janvier 2023 au 12 mai 2024",
                                    "2 médias sur ce Mac (14 Ko)"], "the selection's overview")
        expect(period_choices(session) == ["all", ["Tout l’historique", "Choisir les dates…"]],
               f"the period before any export: {period_choices(session)}")
        session.screenshot(os.path.join(h.artifacts, "several-selected.png"))
        check_accessibility(h, session, "three conversations selected")

        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path') !== null", "the folder")
        check_smallest_window_for_several(h, session)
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

        # Once they have been exported, "since the last export" is offered for them, each from
        # its own ZIP: nothing is new in any of them.
        session.wait_for("return arguments[0].includes(document.querySelector("
                         "'.period-choice select').options[1]?.textContent)",
                         "the since-the-last-export choice", 30, ["Depuis le dernier export"])
        choose_period(session, "new")
        wait_for_overview(session, ["Aucun nouveau message depuis le dernier export."],
                          "nothing new in the overview")
        choose_period(session, "all")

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
