"""Benchmark (not a test): what adding edges and reloading them costs as the stores grow.

Adds: every add re-adds every stored edge to set "edges" (two ipset runs per stored edge),
so the child processes per add grow with the store. For each N this adds N edges to an
empty store, with their health-check snippets and a real nginx, and prints the time and
the child processes per add (all adds, and the last one alone).

Loader: for each N, LoadEdgesAndPeers.farnoth() over N stored edges and N stored peers,
with the time and the child processes of the whole reload.

Run it in the sandbox, against the development build or the installed package:

    ./dev build && ./dev sandbox env PYTHONPATH=build/dev/stage python tools/bench_edges.py [N ...]

Without sizes the adds run at 10 and 100 edges and the loader at 10, 100 and 1000, which
finishes within two minutes; the adds grow with the square of N (300 edges took four and a
half minutes on the development machine), so larger sizes are asked for by name. Sizes
given are used for both. The whole run's time is printed last.
"""
import argparse
import contextlib
import json
import subprocess
import sys
import time
from pathlib import Path

import loopback

MODE = ("origin", "10.9.9.9")
FIXED_DIRS = ("/etc/fenx-net-firewall", "/usr/local/etc/zul", "/usr/local/etc/fenx")


class Children:
    """Counts every child process the system starts: subprocess.run and check_output go
    through subprocess.Popen."""

    def __init__(self):
        self.started = 0
        self._original = subprocess.Popen
        children = self

        class Counting(subprocess.Popen):
            def __init__(self, *args, **kwargs):
                children.started += 1
                super().__init__(*args, **kwargs)

        self._counting = Counting

    def __enter__(self):
        subprocess.Popen = self._counting
        return self

    def __exit__(self, *exc):
        subprocess.Popen = self._original


def quiet(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def fresh_state():
    """An empty firewall, empty stores and no snippets, as the tests start."""
    quiet("iptables", "-F")
    quiet("ipset", "flush")
    quiet("ipset", "destroy")
    for directory in FIXED_DIRS:
        Path(directory).mkdir(parents=True, exist_ok=True)
    for directory in ("/etc/nginx/doctor-upstreams", "/etc/nginx/doctor-locations"):
        for snippet in Path(directory).glob("*.conf"):
            snippet.unlink()
    Path("/etc/fenx-net-firewall/ipset.json").write_text('{"list": []}')
    Path("/usr/local/etc/zul/edges.json").write_text("[]")


def address(i):
    return f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"


def bench_adds(n):
    from fenx.controllers.talisk import EdgeNginxManager, EdgesController
    from fenx.models.junwick import AddEdge

    fresh_state()
    controller = EdgesController(mode=MODE, farnoth=None)
    requests = [AddEdge(name=f"edge{i:04d}", host=address(i), port=str(9000 + i % 10)) for i in range(n)]
    last = 0
    with Children() as children:
        start = time.perf_counter()
        for request in requests:
            before = children.started
            controller.add_edge_method(request)
            last = children.started - before
        elapsed = time.perf_counter() - start
    assert len(json.loads(Path(controller.path).read_text())) == n
    assert len(list(Path(EdgeNginxManager.NGINX_LOC_DIR).glob("*.conf"))) == n
    return elapsed, children.started, last


def bench_loader(n):
    from fenx.utils.farnoth import LoadEdgesAndPeers

    fresh_state()
    edges = [{"id": f"{i:08x}", "group": None, "description": None, "label": None, "host": address(i),
              "port": 9000 + i % 10, "name": f"edge{i:04d}"} for i in range(n)]
    peers = [{"oid": i, "name": f"peer{i}", "ips": [address(65536 + i)], "host": f"peer{i:04d}.test",
              "port": 5000 + i % 10, "peering": "WAITING_PEER", "token": f"{i:040d}", "network_protocol": "v4only"}
             for i in range(n)]
    Path("/usr/local/etc/zul/edges.json").write_text(json.dumps(edges, indent=4))
    Path("/usr/local/etc/zul/peers.json").write_text(json.dumps(peers))
    Path("/etc/fenx-net-firewall/ipset.json").write_text(json.dumps(
        {"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]}))
    loader = LoadEdgesAndPeers(mode=MODE)
    with Children() as children:
        start = time.perf_counter()
        loader.farnoth(MODE)
        elapsed = time.perf_counter() - start
    return elapsed, children.started


@contextlib.contextmanager
def servers():
    """In the sandbox only: an edge's health endpoint and a real nginx for the snippets."""
    if not loopback.in_sandbox():
        sys.exit("bench: this changes the firewall; run it through ./dev sandbox")
    health = loopback.health_server("127.0.0.2").start()
    nginx = loopback.Nginx(port=8090, run_dir="/run/fenx-bench-nginx")
    try:
        nginx.start()
        yield
    finally:
        nginx.stop()
        health.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, help="the sizes of both benchmarks")
    parser.add_argument("--only", choices=["adds", "loader"], help="run one of the two benchmarks")
    args = parser.parse_args()
    run_start = time.perf_counter()
    add_sizes = args.sizes or [10, 100]
    loader_sizes = args.sizes or [10, 100, 1000]

    # The system prints a line per step; the figures go to standard error.
    report = sys.stderr
    with servers():
        if args.only != "loader":
            print("adding N edges, one after the other", file=report)
            print(f"{'N':>6} {'seconds':>9} {'ms/add':>8} {'children/add':>13} {'children, last add':>19}",
                  file=report)
            for n in add_sizes:
                elapsed, started, last = bench_adds(n)
                print(f"{n:>6} {elapsed:>9.2f} {1000 * elapsed / n:>8.1f} {started / n:>13.1f} {last:>19}",
                      file=report, flush=True)
        if args.only != "adds":
            print("farnoth() over N stored edges and N stored peers", file=report)
            print(f"{'N':>6} {'seconds':>9} {'children':>9}", file=report)
            for n in loader_sizes:
                elapsed, started = bench_loader(n)
                print(f"{n:>6} {elapsed:>9.2f} {started:>9}", file=report, flush=True)
    print(f"the whole run took {time.perf_counter() - run_start:.1f} s", file=report)


if __name__ == "__main__":
    main()
