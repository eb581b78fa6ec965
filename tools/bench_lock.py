"""Benchmark (not a test): how long a change waits for the firewall lock while another process
changes back to back.

The other process holds the lock for one ipset command at a time, without a pause between two
holds; its ipset sleeps first (`--hold-ms`, 30 by default), so that each of its holds lasts
about that long. This process makes `--changes` changes (50 by default), each one ipset
command under the lock, first alone and then beside the other process, and prints the other
process's hold beside the time its changes took: a lock that gives turns in the order they
were asked for keeps the longest of them near one hold of the other, however long it goes on.
The whole run's time is printed last.

Run it in the sandbox, against the development build or the installed package:

    ./dev build && ./dev sandbox env PYTHONPATH=build/dev/stage python tools/bench_lock.py
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

OTHER = """
import os, sys, time
from fenx.utils import Utils
holds = open(sys.argv[1], "a", buffering=1)
while not os.path.exists(sys.argv[2]):
    start = time.perf_counter()
    Utils.clear_rules_for_block("absent")
    holds.write(f"{time.perf_counter() - start}\\n")
"""


def change():
    """One change: a hold of the lock for one ipset command (a set that is not there)."""
    from fenx.utils import Utils

    start = time.perf_counter()
    Utils.clear_rules_for_block("absent")
    return time.perf_counter() - start


def slow_ipset(directory, hold_ms):
    """A directory whose ipset sleeps `hold_ms` before it runs the real one."""
    real = shutil.which("ipset")
    script = Path(directory) / "ipset"
    script.write_text(f"#!/bin/sh\nsleep {hold_ms / 1000:.3f}\nexec {real} \"$@\"\n")
    script.chmod(0o755)
    return directory


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--changes", type=int, default=50)
    parser.add_argument("--hold-ms", type=float, default=30.0)
    args = parser.parse_args()
    report = sys.stderr
    run_start = time.perf_counter()
    devnull = open(os.devnull, "w")
    with tempfile.TemporaryDirectory() as scratch:
        holds, stop = Path(scratch) / "holds", Path(scratch) / "stop"
        # The changes' own lines ("O conjunto ... não existe.") are of no interest here.
        stdout, sys.stdout = sys.stdout, devnull
        try:
            alone = sorted(change() for _ in range(args.changes))
            env = {**os.environ, "PATH": f"{slow_ipset(scratch, args.hold_ms)}{os.pathsep}{os.environ['PATH']}",
                   "PYTHONPATH": os.pathsep.join(sys.path)}
            other = subprocess.Popen([sys.executable, "-c", OTHER, holds, stop], env=env,
                                     stdout=subprocess.DEVNULL)
            while not holds.exists() or len(holds.read_text().splitlines()) < 5:
                time.sleep(0.01)
            beside = sorted(change() for _ in range(args.changes))
            stop.touch()
            other.wait(timeout=60)
        finally:
            sys.stdout = stdout
        held = sorted(float(line) for line in holds.read_text().splitlines())
    devnull.close()

    def ms(seconds):
        return f"{1000 * seconds:8.1f}"

    print(f"{args.changes} changes, each one ipset command under the lock; the other process's ipset sleeps "
          f"{args.hold_ms:g} ms", file=report)
    print(f"{'':>44} {'median':>8} {'longest':>8}  (ms)", file=report)
    print(f"{'one hold of the other process':>44} {ms(statistics.median(held))} {ms(held[-1])}", file=report)
    print(f"{'a change, alone':>44} {ms(statistics.median(alone))} {ms(alone[-1])}", file=report)
    print(f"{'a change, beside the other changing':>44} {ms(statistics.median(beside))} {ms(beside[-1])}",
          file=report)
    print(f"longest wait beside the other: {beside[-1] / statistics.median(held):.1f} of its holds", file=report)
    print(f"the whole run took {time.perf_counter() - run_start:.1f} s", file=report)


if __name__ == "__main__":
    main()
