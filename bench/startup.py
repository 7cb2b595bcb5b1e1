#!/usr/bin/env python3
"""Start-up benchmark of the window: from process start to the conversation list drawn.

Builds a Messages home with 5,000 chats, then starts the window (the parlivo-e2e build) under
Xvfb several times with an in-page probe that reports once the first rows of the list have been
painted. The time is taken from just before the process is spawned to that report, both on the
monotonic clock. Prints each run and the median; the target is under one second.

  python3 bench/startup.py --window build/parlivo-e2e --home-builder build/parlivo-e2e-home
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from e2e_harness import SessionBus, Xvfb  # noqa: E402

# Posts the page's own clock at three moments: script start, rows in the document, rows painted.
PROBE = """
const post = message => window.webkit.messageHandlers.parlivoProbe.postMessage(message);
const started = performance.now();
const listed = () => document.querySelector('.conversation-row') !== null;
const report = () => {
  const inserted = performance.now();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    post(`listed ${started.toFixed(0)} ${inserted.toFixed(0)} ${performance.now().toFixed(0)}`);
    post('quit');
  }));
};
if (listed()) { report(); } else {
  const observer = new MutationObserver(() => {
    if (listed()) { observer.disconnect(); report(); }
  });
  observer.observe(document.documentElement, {childList: true, subtree: true});
}
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", required=True)
    parser.add_argument("--home-builder", required=True)
    parser.add_argument("--chats", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="parlivo-bench-")
    home = os.path.join(scratch, "home")
    # The builder adds two chats of its own to the extra ones.
    subprocess.run([args.home_builder, home, str(args.chats - 2)], check=True)
    probe = os.path.join(scratch, "probe.js")
    with open(probe, "w") as out:
        out.write(PROBE)

    xvfb = Xvfb()
    bus = SessionBus()
    env = dict(os.environ, DISPLAY=xvfb.display, HOME=home, GDK_BACKEND="x11", GTK_A11Y="none",
               NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS=bus.address,
               XDG_DATA_HOME=os.path.join(scratch, "data"))
    totals = []
    try:
        for run in range(args.runs):
            spawned = time.monotonic_ns()
            finished = subprocess.run([args.window, "--probe", probe], env=env,
                                      capture_output=True, text=True, timeout=120)
            line = next(l for l in finished.stdout.splitlines() if " listed " in l)
            _, at_ns, _, started, inserted, painted = line.split()
            total_ms = (int(at_ns) - spawned) / 1e6
            page_ms = int(painted)
            totals.append(total_ms)
            print(f"run {run + 1}: {total_ms:7.0f} ms to the drawn list "
                  f"(page: script at {started} ms, rows at {inserted} ms, painted at {page_ms} ms"
                  f" after navigation start)")
    finally:
        bus.stop()
        xvfb.stop()
    print(f"median {statistics.median(totals):.0f} ms, best {min(totals):.0f} ms "
          f"over {len(totals)} runs, {args.chats} chats")


if __name__ == "__main__":
    main()
