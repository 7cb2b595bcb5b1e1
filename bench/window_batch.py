#!/usr/bin/env python3
"""Every conversation of a large home selected and its ZIPs made, in the real window: how a
keystroke in the search field answers meanwhile, and how much memory the window takes.

Builds a Messages home of 20,000 one-to-one conversations of three messages each with
export_bench_home, then starts the window's test build (parlivo-e2e, whose folder picker answers
with PARLIVO_E2E_PICKED_FOLDER) under a private Xvfb through WebKitWebDriver, as the e2e tests do.
As a user would: a click on the first row, Ctrl+A in the list, the folder chosen, a press on
"Créer 20 000 ZIP"; after a while, a press on "Annuler".

Keystrokes: pairs of real key presses sent with xdotool to the search field, "z", which no title
holds and so empties the list, then BackSpace, which brings every row back; with every row
selected and nothing running, then while the batch runs, then again once it is cancelled. Each is
timed from just before xdotool runs to the list's change painted (two animation frames after the
list shows the filtered rows), on the system clock both this script and the page read, and in the
page alone from its key handler to that paint.

Memory: the resident size of the window's own process (the shell and the core, which make the
ZIPs) and of its web process (the page), read from /proc every quarter of a second from before
the batch to its end, and the window process's high-water mark. WebKit gives the page no
`performance.memory`; the web process's resident size stands in for the page's heap.

  cmake --build build --target parlivo-e2e export_bench_home
  python3 bench/window_batch.py --window build/parlivo-e2e --home-builder build/export_bench_home
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from e2e_harness import Harness, PagePointer, SessionBus, Xvfb, wait_until, window_geometry  # noqa: E402

# Records, for each key pressed in the search field, the time from its handler to the list
# showing what the key asked for (no row after "z", rows again after BackSpace) painted, and the
# system clock at that paint. The batch's own changes to the rows (their marks) are not taken
# for the key's: the change waited for is the one the key makes.
KEY_PROBE = """
window.__keys = [];
const input = document.querySelector('.search-field input');
const painted = () => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
document.addEventListener('keydown', event => {
  if (event.target !== input || (event.key !== 'z' && event.key !== 'Backspace')) return;
  const pressed = performance.now();
  const emptied = event.key === 'z';
  const shown = () => emptied
      ? input.value === 'z' && document.querySelector('.empty-list') !== null
      : input.value === '' && document.querySelector('.conversation-row') !== null;
  const watcher = new MutationObserver(async () => {
    if (!shown()) return;
    watcher.disconnect();
    await painted();
    window.__keys.push({key: event.key, inPage: performance.now() - pressed, at: Date.now()});
  });
  watcher.observe(document.querySelector('.conversation-sidebar'),
                  {childList: true, subtree: true, characterData: true});
}, true);
"""

SAMPLE_EVERY = 0.25


def children(pid):
    """The processes started by any of `pid`'s threads."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found += [int(child) for child in listed.read().split()]
        except OSError:
            pass
    return found


def descendants(pid):
    below = children(pid)
    for child in list(below):
        below += descendants(child)
    return below


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def memory_kib(pid, field):
    """VmRSS or VmHWM of a process, in KiB; None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def window_processes(driver_pid, window):
    """The window's own process (started by WebKitWebDriver) and its web process."""
    name = os.path.basename(window)[:15]
    native = next(pid for pid in children(driver_pid) if command_name(pid) == name)
    # The web process runs in WebKit's sandbox, started through bwrap.
    web = next(pid for pid in descendants(native)
               if command_name(pid).startswith("WebKitWebProc"))
    return native, web


class MemorySampler:
    """Reads the resident sizes of the window's processes every quarter of a second."""

    def __init__(self, native, web):
        self.native, self.web = native, web
        # (seconds, window KiB, page KiB, window's anonymous KiB, page's anonymous KiB)
        self.samples = []
        self.stopping = threading.Event()
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            sample = [memory_kib(pid, field) for field in ("VmRSS", "RssAnon")
                      for pid in (self.native, self.web)]
            if None not in sample:
                self.samples.append((time.monotonic() - self.started, sample[0], sample[1],
                                     sample[2], sample[3]))
            self.stopping.wait(SAMPLE_EVERY)

    def stop(self):
        self.stopping.set()
        self.thread.join()


def press(display, key):
    subprocess.run(["xdotool", "key", key], env=dict(os.environ, DISPLAY=display), check=True)


def key_pairs(session, display, pairs, pause):
    """Sends `pairs` pairs of "z" and BackSpace to the search field; returns each key's
    milliseconds from xdotool to the paint, and in the page alone, by key."""
    times = {"z": [], "Backspace": [], "z in page": [], "Backspace in page": []}
    for _ in range(pairs):
        for key, page_key in (("z", "z"), ("BackSpace", "Backspace")):
            # A user clicks into the field again if the batch's progress took the focus.
            seen = session.run("const input = document.querySelector('.search-field input');"
                               "if (document.activeElement !== input) input.focus();"
                               "return window.__keys.length;")
            sent = time.time_ns()
            press(display, key)
            sample = session.run_async(
                "const [seen, done] = arguments;"
                "const wait = () => window.__keys.length > seen ? done(window.__keys[seen])"
                " : setTimeout(wait, 5); wait();", seen)
            assert sample["key"] == page_key, sample
            times[page_key].append(sample["at"] - sent / 1e6)
            times[page_key + " in page"].append(sample["inPage"])
            time.sleep(pause)
    return times


def batch_view(session):
    return session.run(
        "const bar = document.querySelector('.export-progress');"
        "return {bar: bar ? [bar.value, bar.max] : null,"
        " phase: document.querySelector('.export-phase')?.textContent ?? null,"
        " status: document.querySelector('.status-line')?.textContent ?? ''};")


def zips_in(folder):
    return sum(1 for name in os.listdir(folder) if name.endswith(".zip"))


def median_line(label, before, during, unit="ms"):
    ratio = statistics.median(during) / statistics.median(before)
    return (f"{label:34}{statistics.median(before):10.1f}{statistics.median(during):10.1f} {unit}"
            f"   ×{ratio:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", required=True, help="the parlivo-e2e build")
    parser.add_argument("--home-builder", required=True, help="export_bench_home")
    parser.add_argument("--conversations", type=int, default=20_000)
    parser.add_argument("--messages-each", type=int, default=3)
    parser.add_argument("--pairs", type=int, default=6, help="key pairs in each of the three runs")
    parser.add_argument("--batch-seconds", type=float, default=60,
                        help="how long the batch runs before “Annuler”; 0 lets it finish")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="parlivo-window-batch-")
    home = os.path.join(scratch, "home")
    subprocess.run([args.home_builder, home, str(args.conversations * args.messages_each), "0",
                    "0", str(args.conversations)], check=True, stdout=subprocess.DEVNULL)
    exports = os.path.join(scratch, "ZIP")
    os.makedirs(exports)

    xvfb = Xvfb()
    bus = SessionBus()
    session = None
    native = None
    close_error = None
    try:
        options = types.SimpleNamespace(window=args.window, home_builder=args.home_builder,
                                        artifacts=scratch, axe=None)
        h = Harness(options, xvfb.display, bus.address, scratch)
        session = h.session(h.env(home, "data", PARLIVO_E2E_PICKED_FOLDER=exports))
        native, web = window_processes(session.driver.pid, args.window)
        session.wait_for("return document.querySelector('.conversation-row') !== null",
                         "the conversation list", 120)
        heap = session.run("return typeof performance.memory")
        session.run(KEY_PROBE)

        window_id, _ = window_geometry(h.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id],
                       env=dict(os.environ, DISPLAY=h.display), check=True)
        pointer = PagePointer(h, session, window_id)
        pointer.click(".conversation-row:nth-child(1)")
        session.wait_for("return document.activeElement?.getAttribute('role') === 'option'",
                         "the first row focused", 10)
        press(h.display, "ctrl+a")
        count_text = session.wait_for(
            "const line = document.querySelector('.selection-line')?.textContent ?? '';"
            "return line.endsWith(' sélectionnées') && line", "Ctrl+A to select every row", 30)
        # The selection's overview is counted once it has stayed a while; it is waited for, so
        # that the keys with nothing running are not timed beside it.
        overview = session.wait_for(
            "const o = document.querySelector('.detail-header .conversation-overview');"
            "return o && o.getAttribute('aria-busy') !== 'true' && o.textContent !== ''"
            " && o.textContent", "the selection's overview", 300)
        session.click_button("Choisir…")
        session.wait_for("return document.querySelector('.folder-path') !== null", "the folder")
        print(f"{count_text}; {overview}; performance.memory: {heap}", flush=True)

        idle_rss = [memory_kib(pid, field) for field in ("VmRSS", "RssAnon")
                    for pid in (native, web)]
        idle_peak = memory_kib(native, "VmHWM")
        before = key_pairs(session, h.display, args.pairs, 0.3)

        sampler = MemorySampler(native, web)
        button = session.run("return document.querySelector('.export-button').textContent")
        pointer.click(".export-button")
        started = time.monotonic()
        session.wait_for("return document.querySelector('.export-progress') !== null",
                         "the batch's progress", 60)
        during = {}
        # The keys spread over the batch's run, the first ones once it is under way.
        spacing = max(0.3, (args.batch_seconds - 5) / max(1, args.pairs)) \
            if args.batch_seconds > 0 else 5
        time.sleep(2)
        for _ in range(args.pairs):
            for name, times in key_pairs(session, h.display, 1, 0.3).items():
                during.setdefault(name, []).extend(times)
            if batch_view(session)["bar"] is None:
                break
            time.sleep(spacing if args.batch_seconds == 0 else
                       max(0.0, min(spacing, started + args.batch_seconds - time.monotonic())))
        ran_keys = batch_view(session)["bar"] is not None
        if args.batch_seconds > 0:
            while time.monotonic() - started < args.batch_seconds and \
                    batch_view(session)["bar"] is not None:
                time.sleep(0.5)
        cancelled_at = None
        view = batch_view(session)
        made_by_cancel = zips_in(exports)
        cancel_hidden = None
        if args.batch_seconds > 0 and view["bar"] is not None:
            cancelled_at = time.monotonic()
            # Where the pane is too short for it, a user scrolls "Annuler" into view first.
            cancel_hidden = session.run(
                "const button = document.querySelector('.cancel-action');"
                "const pane = document.querySelector('.detail-pane').getBoundingClientRect();"
                "const place = button.getBoundingClientRect();"
                "const hidden = place.bottom > pane.bottom || place.top < pane.top;"
                "button.scrollIntoView({block: 'nearest'}); return hidden;")
            pointer.click(".cancel-action")
        # Looked at once a second: the script's own requests go through the page too.
        try:
            while (final := batch_view(session))["bar"] is not None:
                time.sleep(1)
        except AssertionError as error:
            state = "gone" if memory_kib(web, "VmRSS") is None else "still there"
            raise RuntimeError(
                f"the page stopped answering after {zips_in(exports)} ZIP, "
                f"{time.monotonic() - started:.0f} s into the batch (its web process "
                f"{state}; last memory samples {sampler.samples[-3:]}): {error}") from None
        ended = time.monotonic()
        sampler.stop()
        made = zips_in(exports)
        after = key_pairs(session, h.display, args.pairs, 0.3)
        peak = memory_kib(native, "VmHWM")
    finally:
        if session is not None:
            try:
                session.close()
            except AssertionError as error:
                # Told in the report: a window that does not close when asked is a fault.
                close_error = str(error)
            if native is not None and os.path.exists(f"/proc/{native}"):
                os.kill(native, signal.SIGTERM)
        bus.stop()
        xvfb.stop()
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)

    ran = (cancelled_at or ended) - started
    if cancelled_at:
        print(f"{button!r} pressed; {view['phase']!r} when cancelled after {ran:.0f} s "
              f"({made_by_cancel / ran:.0f} ZIP a second); {made} ZIP made; the batch ended "
              f"{ended - cancelled_at:.1f} s after the cancel; status {final['status']!r}")
    else:
        print(f"{button!r} pressed; finished after {ran:.0f} s ({made / ran:.0f} ZIP a second); "
              f"{made} ZIP made; status {final['status']!r}")
    if cancel_hidden:
        print("“Annuler” was out of the pane's view: scrolled into it before the click")
    if close_error is not None:
        print(f"the window did not close when asked: {close_error}")
    if not ran_keys:
        print("the batch ended before the last keys: their run was partly with nothing running")
    idle = {name: before[name] + after[name] for name in before}
    print(f"\nkeystrokes, medians of {len(idle['z'])} with nothing running (before and after) "
          f"and {len(during['z'])} during the batch")
    print(f"{'':34}{'idle':>10}{'batch':>10}      batch / idle")
    for name, label in (("z", '"z" emptying the list'), ("Backspace", "BackSpace refilling it"),
                        ("z in page", "  of which in the page"),
                        ("Backspace in page", "  of which in the page")):
        print(median_line(label, idle[name], during[name]))
    native_peak, web_peak, native_anon, web_anon = (
        max(s[column] for s in sampler.samples) / 1024 for column in (1, 2, 3, 4))
    print(f"\nwindow process: {idle_rss[0] / 1024:.0f} MB resident before the batch (high-water "
          f"mark {idle_peak / 1024:.0f} MB), peak {native_peak:.0f} MB during it, high-water mark "
          f"{peak / 1024:.0f} MB at the end (target < 300 MB); of which its own memory (anonymous, "
          f"not the libraries' pages): {idle_rss[2] / 1024:.0f} MB before, peak {native_anon:.0f} MB")
    print(f"web process (the page): {idle_rss[1] / 1024:.0f} MB resident before, peak "
          f"{web_peak:.0f} MB; anonymous {idle_rss[3] / 1024:.0f} MB before, peak {web_anon:.0f} MB")
    # The sizes at each tenth of the batch's run, to tell a growth from a plateau.
    run = [s for s in sampler.samples if s[0] <= ran]
    if run:
        step = max(1, len(run) // 10)
        print("anonymous memory over the run (s: window MB / page MB): " + ", ".join(
            f"{s[0]:.0f}: {s[3] / 1024:.0f}/{s[4] / 1024:.0f}" for s in run[::step] + run[-1:]))

if __name__ == "__main__":
    main()
