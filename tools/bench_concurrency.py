"""Benchmark (not a test): what the firewall lock costs when the host adds edges from many
threads at once.

8 threads each add 10 edges (`--adds 25` for 8 x 25), with their health-check snippets and a
real nginx, at the same time; the same adds then run one after the other on one thread. Under the lock the
threads' adds run one at a time, so the two times should be close: the figure that matters
is how much the threads lose waiting for one another beyond the adds themselves. The whole
run's time is printed last.

Run it in the sandbox, against the development build or the installed package:

    ./dev build && ./dev sandbox env PYTHONPATH=build/dev/stage:tools python tools/bench_concurrency.py
"""
import argparse
import json
import sys
import threading
import time
from pathlib import Path

from bench_edges import MODE, address, fresh_state, servers


def requests(threads, per_thread):
    from fenx.models.junwick import AddEdge

    return [[AddEdge(name=f"edge{t:02d}{i:03d}", host=address(t * per_thread + i), port=str(9000 + i % 10))
             for i in range(per_thread)] for t in range(threads)]


def adds_in_threads(batches):
    from fenx.controllers.talisk import EdgesController

    fresh_state()
    barrier = threading.Barrier(len(batches))
    errors = []

    def run(batch):
        controller = EdgesController(mode=MODE, farnoth=None)
        barrier.wait()
        try:
            for request in batch:
                controller.add_edge_method(request)
        except Exception as e:  # noqa: BLE001 - re-raised on the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(batch,)) for batch in batches]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def adds_one_by_one(batches):
    from fenx.controllers.talisk import EdgesController

    fresh_state()
    controller = EdgesController(mode=MODE, farnoth=None)
    start = time.perf_counter()
    for batch in batches:
        for request in batch:
            controller.add_edge_method(request)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--adds", type=int, default=10, help="adds per thread (25 for 8 x 25)")
    args = parser.parse_args()
    report = sys.stderr
    run_start = time.perf_counter()
    with servers():
        batches = requests(args.threads, args.adds)
        total = args.threads * args.adds
        print(f"{total} edge adds: {args.threads} threads x {args.adds}, then one by one", file=report)
        print(f"{'how':>12} {'seconds':>9} {'ms/add':>8}", file=report)
        for how, bench in (("threads", adds_in_threads), ("one by one", adds_one_by_one)):
            elapsed = bench(batches)
            stored = json.loads(Path("/usr/local/etc/zul/edges.json").read_text())
            assert len(stored) == total, (how, len(stored))
            print(f"{how:>12} {elapsed:>9.2f} {1000 * elapsed / total:>8.1f}", file=report, flush=True)
    print(f"the whole run took {time.perf_counter() - run_start:.1f} s", file=report)

if __name__ == "__main__":
    main()
