"""What Utils.load_user_rules costs when the kernel refuses some of the saved user rules.

For each N, user.rules holds N tagged INPUT rules of which 0, 1 and 10 (spread over the
file) name a set that does not exist, so the whole-file restore fails and the refused rules
must be found among the others. Prints N, the refused count, the wall milliseconds of one
load (the best and the median of ROUNDS, chain INPUT emptied before each) and the child
processes one load started, and at the end the time of the whole run.

    ./dev build
    ./dev sandbox env PYTHONPATH=build/dev/stage python tools/bench_user_rules.py [N ...]

It changes the firewall and the system's rules directory: run it only in the sandbox.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import loopback
from fenx.utils.morvane import Utils

SIZES = [1000]
REFUSED = [0, 1, 10]
ROUNDS = 3

RULES_DIR = Path("/usr/local/etc/fenx")


def user_rules(n, refused):
    """N rules, `refused` of them at even spaces naming a missing set."""
    bad = {(i * n) // refused + n // (2 * refused) for i in range(refused)} if refused else set()
    lines = []
    for i in range(n):
        match = "-m set --match-set missing src " if i in bad else ""
        lines.append(f"-A INPUT -s 10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}/32 -p tcp {match}"
                     f"-m tcp --dport 8080 -m comment --comment fenx-user -j ACCEPT\n")
    return "*filter\n" + "".join(lines) + "COMMIT\n"


def load_once():
    """One load from an empty chain INPUT: its milliseconds and the processes it started."""
    subprocess.run(["iptables", "-F", "INPUT"], check=True)
    started = 0
    real_run = subprocess.run

    def counting(*args, **kwargs):
        nonlocal started
        started += 1
        return real_run(*args, **kwargs)

    subprocess.run = counting
    # The messages and the restore tool's own error output (it writes to the process's
    # standard error) are not part of the figures.
    sys.stdout = open(os.devnull, "w")
    saved_stderr = os.dup(2)
    os.dup2(sys.stdout.fileno(), 2)
    try:
        start = time.perf_counter()
        Utils.load_user_rules()
        took = (time.perf_counter() - start) * 1000
    finally:
        os.dup2(saved_stderr, 2)
        os.close(saved_stderr)
        sys.stdout.close()
        sys.stdout = sys.__stdout__
        subprocess.run = real_run
    return took, started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=SIZES)
    args = parser.parse_args()
    if not loopback.in_sandbox():
        sys.exit("run it in the sandbox: ./dev sandbox ...")
    run_start = time.perf_counter()
    RULES_DIR.mkdir(parents=True, exist_ok=True)
    print(f"{'N':>5}  {'refused':>7}  {'best ms':>8}  {'median ms':>9}  {'processes':>9}")
    for n in args.sizes:
        for refused in REFUSED:
            (RULES_DIR / "user.rules").write_text(user_rules(n, min(refused, n)))
            took, processes = zip(*(load_once() for _ in range(ROUNDS)))
            live = len(subprocess.run(["iptables", "-S", "INPUT"], check=True, capture_output=True,
                                      text=True).stdout.splitlines()) - 1
            assert live == n - min(refused, n), live
            print(f"{n:>5}  {min(refused, n):>7}  {min(took):8.1f}  {statistics.median(took):9.1f}  "
                  f"{max(processes):>9}", flush=True)
    subprocess.run(["iptables", "-F", "INPUT"], check=True)
    print(f"the whole run took {time.perf_counter() - run_start:.1f} s")


if __name__ == "__main__":
    main()
