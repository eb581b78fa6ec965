"""Benchmark (not a test): what the health-check batch costs as the edges file grows.

For each N this stores N edges and runs EdgeDoctor.update_doctor_location() once against a
real nginx: every edge's two snippets written afresh (each atomically, with its own fsync),
one sync of each snippet directory, one configuration test and one reload. It prints the
time of the batch and the fsyncs it made, and at the end the time of the whole run.

Run it in the sandbox, against the development build or the installed package:

    ./dev build && ./dev sandbox env PYTHONPATH=build/dev/stage python tools/bench_doctor.py [N ...]
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

import loopback

MODE = ("origin", "10.9.9.9")
SNIPPET_DIRS = (Path("/etc/nginx/doctor-upstreams"), Path("/etc/nginx/doctor-locations"))


def address(i):
    return f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"


def bench_batch(n):
    from services.ombrel import EdgeDoctor

    for directory in SNIPPET_DIRS:
        directory.mkdir(parents=True, exist_ok=True)
        for snippet in directory.glob("*.conf"):
            snippet.unlink()
    edges = Path("/usr/local/etc/zul/edges.json")
    edges.parent.mkdir(parents=True, exist_ok=True)
    edges.write_text(json.dumps([{"id": f"{i:08x}", "group": None, "description": None, "label": None,
                                  "host": address(i), "port": 9099, "name": f"edge{i:04d}"} for i in range(n)]))
    synced = 0
    fsync = os.fsync

    def counting(fd):
        nonlocal synced
        synced += 1
        fsync(fd)

    os.fsync = counting
    try:
        start = time.perf_counter()
        EdgeDoctor(MODE).update_doctor_location()
        elapsed = time.perf_counter() - start
    finally:
        os.fsync = fsync
    assert len(list(SNIPPET_DIRS[1].glob("*.conf"))) == n
    return elapsed, synced


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=[100, 1000])
    args = parser.parse_args()
    if not loopback.in_sandbox():
        sys.exit("bench: this writes the nginx snippets; run it through ./dev sandbox")
    run_start = time.perf_counter()

    # The batch logs a line per edge; the figures go to standard output.
    import logging
    logging.getLogger("[Doctor-Monitor]").disabled = True
    nginx = loopback.Nginx(port=8090, run_dir="/run/fenx-bench-nginx")
    try:
        nginx.start()
        print("the health-check batch over N stored edges")
        print(f"{'N':>6} {'seconds':>9} {'ms/edge':>8} {'fsyncs':>7}")
        for n in args.sizes:
            elapsed, synced = bench_batch(n)
            print(f"{n:>6} {elapsed:>9.2f} {1000 * elapsed / n:>8.2f} {synced:>7}", flush=True)
    finally:
        nginx.stop()
    print(f"the whole run took {time.perf_counter() - run_start:.1f} s")


if __name__ == "__main__":
    main()
