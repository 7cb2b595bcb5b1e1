#!/usr/bin/env python3
"""The conversation list at 50 and at 20,000 conversations, side by side, in the real window.

Builds two Messages homes (50 and 20,000 chats), then starts the window (the parlivo-e2e build)
under Xvfb on each in turn, several times, with an in-page probe. Each launch measures:
  - first row: from just before the process is spawned to the first row of the list painted
    (the probe's report after two animation frames), both on the monotonic clock;
  - keystrokes: real key presses sent to the window with xdotool in the search field: a "z",
    which no title holds and so empties the list, then BackSpace, which brings every row back;
    each timed from just before xdotool is run to the list's change painted (the probe's report
    after two animation frames), and in the page alone from its key handler to that report.
Prints every launch, then the medians side by side. Targets: the 20,000 list's first row at most
1 s after the 50 one's; a keystroke at 20,000 at most 3 times the one at 50.

  python3 bench/conversation_list.py --window build/parlivo-e2e \\
      --home-builder build/parlivo-e2e-home
"""

import argparse
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from e2e_harness import SessionBus, Xvfb  # noqa: E402

KEY_PAIRS = 5

# Reports the first painted row, then the time from each key event in the search field to the
# list's change painted. A change is the list's rows or empty-list text being replaced.
PROBE = """
const post = message => window.webkit.messageHandlers.parlivoProbe.postMessage(message);
const painted = () => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
const until = found => new Promise(done => {
  if (found()) return done();
  const observer = new MutationObserver(() => { if (found()) { observer.disconnect(); done(); } });
  observer.observe(document.documentElement, {childList: true, subtree: true});
});
(async () => {
  await until(() => document.querySelector('.conversation-row') !== null);
  await painted();
  post('listed ' + performance.now().toFixed(0));
  const input = document.querySelector('.search-field input');
  const list = document.querySelector('.conversation-list');
  let changes = 0;
  document.addEventListener('keydown', event => {
    if (event.target !== input) return;
    const pressed = performance.now();
    const watcher = new MutationObserver(async () => {
      watcher.disconnect();
      await painted();
      post(`changed ${event.key} ${(performance.now() - pressed).toFixed(1)}`);
      if (++changes === 2 * %d) post('quit');
    });
    watcher.observe(list, {childList: true, subtree: true, characterData: true});
  }, true);
  input.focus();
  post('ready');
})();
""" % KEY_PAIRS


class Launch:
    """One window on a home, its probe's messages read as they come."""

    def __init__(self, window, probe, env):
        self.spawned = time.monotonic_ns()
        self.process = subprocess.Popen([window, "--probe", probe], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.messages = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("probe "):
                _, at_ns, text = line.rstrip("\n").split(" ", 2)
                self.messages.put((int(at_ns), text))

    def next(self, timeout=120):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            self.process.kill()
            raise RuntimeError("the window stopped answering") from None


def press(display, key):
    subprocess.run(["xdotool", "key", key], env=dict(os.environ, DISPLAY=display), check=True)


def focus_window(display):
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Parlivo$"],
                           env=env, capture_output=True, text=True, timeout=30).stdout.split()
    subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], env=env, check=True)


def measure(window, probe, env, display):
    """One launch: milliseconds to the first painted row, and each keystroke's milliseconds."""
    launch = Launch(window, probe, env)
    at_ns, text = launch.next()
    word, in_page = text.split()
    assert word == "listed", text
    first_row = (at_ns - launch.spawned) / 1e6
    assert launch.next()[1] == "ready"
    focus_window(display)
    keys = {"emptied": [], "refilled": [], "emptied_in_page": [], "refilled_in_page": []}
    for _ in range(KEY_PAIRS):
        for key, page_key, name in (("z", "z", "emptied"), ("BackSpace", "Backspace", "refilled")):
            sent = time.monotonic_ns()
            press(display, key)
            at_ns, text = launch.next()
            word, pressed, in_page = text.split()
            assert word == "changed" and pressed == page_key, text
            keys[name].append((at_ns - sent) / 1e6)
            keys[name + "_in_page"].append(float(in_page))
    assert launch.next()[1] == "quit"
    launch.process.wait(timeout=30)
    return first_row, float(in_page), keys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", required=True)
    parser.add_argument("--home-builder", required=True)
    parser.add_argument("--sizes", type=int, nargs=2, default=[50, 20_000])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="parlivo-list-bench-")
    probe = os.path.join(scratch, "probe.js")
    with open(probe, "w") as out:
        out.write(PROBE)
    homes = {}
    for size in args.sizes:
        homes[size] = os.path.join(scratch, f"home-{size}")
        # The builder adds two chats of its own to the extra ones.
        subprocess.run([args.home_builder, homes[size], str(size - 2)], check=True)

    xvfb = Xvfb()
    bus = SessionBus()
    results = {size: {"first": [], "first_in_page": [], "emptied": [], "refilled": [], "emptied_in_page": [],
                      "refilled_in_page": []} for size in args.sizes}
    try:
        for run in range(args.runs):
            # Each run takes the sizes in turn, the other one first every other time.
            for size in args.sizes if run % 2 == 0 else reversed(args.sizes):
                env = dict(os.environ, DISPLAY=xvfb.display, HOME=homes[size], GDK_BACKEND="x11",
                           GTK_A11Y="none", NO_AT_BRIDGE="1",
                           DBUS_SESSION_BUS_ADDRESS=bus.address,
                           XDG_DATA_HOME=os.path.join(scratch, "data"),
                           XDG_CONFIG_HOME=os.path.join(scratch, "config"))
                first, first_in_page, keys = measure(args.window, probe, env, xvfb.display)
                results[size]["first"].append(first)
                results[size]["first_in_page"].append(first_in_page)
                for name, times in keys.items():
                    results[size][name] += times
                print(f"run {run + 1}, {size:6d} chats: first row {first:6.0f} ms "
                      f"({first_in_page:.0f} ms after the page's navigation start); "
                      f"key emptying the list {statistics.median(keys['emptied']):6.1f} ms, "
                      f"BackSpace refilling it {statistics.median(keys['refilled']):6.1f} ms "
                      f"(medians of {KEY_PAIRS})", flush=True)
    finally:
        bus.stop()
        xvfb.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    small, large = args.sizes
    median = {size: {name: statistics.median(values) for name, values in measures.items()}
              for size, measures in results.items()}
    print(f"\nmedians over {args.runs} launches ({KEY_PAIRS} key pairs each)")
    print(f"{'':28}{small:>10}{large:>10}   {large} vs {small}")
    # Launches of the two sizes run one after the other: the median of their differences
    # leaves out most of what the machine's other load adds to both.
    paired = statistics.median(b - a for a, b in zip(results[small]["first"],
                                                      results[large]["first"]))
    print(f"{'first row painted (ms)':28}{median[small]['first']:10.0f}{median[large]['first']:10.0f}"
          f"   {paired:+.0f} ms, median of the runs' differences (target ≤ +1000 ms)")
    print(f"{'  from navigation start (ms)':28}{median[small]['first_in_page']:10.0f}"
          f"{median[large]['first_in_page']:10.0f}"
          f"   {median[large]['first_in_page'] - median[small]['first_in_page']:+.0f} ms")
    for name, label in (("emptied", "key emptying the list (ms)"),
                        ("refilled", "BackSpace refilling (ms)"),
                        ("emptied_in_page", "  of which in the page (ms)"),
                        ("refilled_in_page", "  of which in the page (ms)")):
        ratio = median[large][name] / median[small][name]
        target = "" if name.endswith("_in_page") else " (target ≤ ×3)"
        print(f"{label:28}{median[small][name]:10.1f}{median[large][name]:10.1f}"
              f"   ×{ratio:.2f}{target}")


if __name__ == "__main__":
    main()
