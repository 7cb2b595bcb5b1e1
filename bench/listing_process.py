#!/usr/bin/env python3
"""The conversation listing as a whole process, beside the sqlite3 command line.

Builds a Messages home of 20,000 chats, 2,000 of them SMS twins of one-to-one chats (the store
benchmark's large listing, bench/large_listing.hpp), then runs in turns, each writing to
/dev/null:
  - parlivo-invoke list_conversations on that home: start-up, the listing, the merge of each
    person's chats, the JSON built and printed;
  - sqlite3 DB "<the listing statement>": the command line stepping the same statement and
    printing its rows.
Each run's wall time and CPU time (user + system) come from the operating system's accounting
of the finished child, its peak resident memory from /usr/bin/time (a child forked from this
script would otherwise count the script's own pages). Prints the medians of each and the
medians of the pair-by-pair ratios. Target: the listing at most 1.5 times the command line.

  python3 bench/listing_process.py --invoke build/parlivo-invoke \\
      --home-builder build/listing_bench_home
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def run_once(command, env, peak_file):
    """Wall seconds, CPU seconds and peak resident MiB of one run of `command`."""
    with open(os.devnull, "wb") as sink:
        started = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                                   env=env, stdout=sink, stderr=sink, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{command[0]} failed with status {status}")
    with open(peak_file) as report:
        peak_kib = int(report.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak_kib / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--home-builder", required=True)
    parser.add_argument("--sqlite3", default="sqlite3")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="parlivo-listing-bench-")
    try:
        home = os.path.join(scratch, "home")
        statement = subprocess.run([args.home_builder, home], check=True, capture_output=True,
                                   text=True).stdout
        database = os.path.join(home, "Library", "Messages", "chat.db")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(scratch, "data"),
                   XDG_CONFIG_HOME=os.path.join(scratch, "config"))
        ours = [os.path.abspath(args.invoke), "list_conversations"]
        baseline = [args.sqlite3, database, statement]

        peak_file = os.path.join(scratch, "peak")
        # One untimed run of each: the database and both programs in the page cache.
        run_once(ours, env, peak_file)
        run_once(baseline, env, peak_file)
        results = {"ours": [], "baseline": []}
        for run in range(args.runs):
            # Each side goes first every other time, so neither always finds the caches as the
            # other left them.
            order = (("ours", ours), ("baseline", baseline))
            for side, command in order if run % 2 == 0 else reversed(order):
                results[side].append(run_once(command, env, peak_file))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"median of {args.runs} runs in turns, 20,000 chats with 2,000 twin pairs")
    print(f"{'':22}{'listing':>10}{'sqlite3':>10}{'ratio':>8}")
    for index, name in enumerate(("wall (ms)", "CPU (ms)", "peak memory (MiB)")):
        scale = 1 if index == 2 else 1000
        ours_values = [run[index] * scale for run in results["ours"]]
        base_values = [run[index] * scale for run in results["baseline"]]
        ratio = statistics.median(a / b for a, b in zip(ours_values, base_values))
        print(f"{name:22}{statistics.median(ours_values):10.1f}"
              f"{statistics.median(base_values):10.1f}{ratio:8.2f}"
              + ("   (target ≤ 1.5)" if index < 2 else ""))


if __name__ == "__main__":
    main()
