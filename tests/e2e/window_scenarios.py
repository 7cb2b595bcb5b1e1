"""Scenarios of the window's end-to-end tests: the window itself — keyboard, a long list, the
tab cycle, the smallest size, the window's keys, a crashed page, the reveal and no display."""

import os
import subprocess
import tempfile
import threading
import time
import unicodedata

from e2e_harness import (MINIMUM_SIZE, PagePointer, check_accessibility, ended_cleanly, expect,
                         press_keys, wait_until, window_geometry)


LONG_LIST_CHATS = 3000


def focused_title(session):
    return session.run("const row = document.activeElement;"
                       "return row?.classList.contains('conversation-row')"
                       " ? row.querySelector('strong').textContent : null")


def folded(title):
    """A title as the list's type-ahead compares it: trimmed, lower case, accents dropped."""
    decomposed = unicodedata.normalize("NFKD", title.strip().lower())
    return "".join(c for c in decomposed if not unicodedata.combining(c))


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
