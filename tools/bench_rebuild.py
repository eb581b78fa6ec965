"""The time of a regular load(): the template rebuild of an ipset list file with N set
entries (one network and one port entry each), the vod and origin steps and the user rules,
on the real tools. Prints N and the wall milliseconds of one load, the best and the median
of ROUNDS, and at the end the time of the whole run.

    ./dev build
    ./dev sandbox env PYTHONPATH=build/dev/stage python tools/bench_rebuild.py [N ...]

It changes the firewall and the system's fixed files: run it only in the sandbox.
"""
import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

from fenx.controllers.regular import RegularController

SIZES = [10, 100]
ROUNDS = 15

FIREWALL_DIR = Path("/etc/fenx-net-firewall")
ZUL_DIR = Path("/usr/local/etc/zul")
RULES_DIR = Path("/usr/local/etc/fenx")


def prepare(n):
    for directory in (FIREWALL_DIR, ZUL_DIR, RULES_DIR):
        directory.mkdir(parents=True, exist_ok=True)
    entries = [{"name": f"set{i}", "type": "hash:net", "values": [f"10.{i // 256}.{i % 256}.0/24"],
                "ssh": [{"dstport": 2000 + i, "target": "ACCEPT", "protocol": "tcp"}]} for i in range(n)]
    (FIREWALL_DIR / "ipset.json").write_text(json.dumps({"list": entries}, indent=2))
    (ZUL_DIR / "engine.yml").write_text("mode: origin\norigin: \nvod: 10.0.0.5\nname: a\nport: 1\nid: 2\n")
    (RULES_DIR / "user.rules").write_text(
        "*filter\n-A INPUT -s 10.9.9.9/32 -p tcp -m tcp --dport 2222 -m comment --comment fenx-user -j ACCEPT\n"
        "COMMIT\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=SIZES)
    args = parser.parse_args()
    try:
        host = os.readlink("/proc/1/ns/net")
    except OSError:
        host = os.environ.get("FENX_HOST_NETNS")
    if not host or os.readlink("/proc/self/ns/net") == host:
        sys.exit("run it in the sandbox: ./dev sandbox ...")
    run_start = time.perf_counter()
    controller = RegularController(("origin", "10.9.9.9"), None)
    print(f"{'N':>5}  {'best ms':>8}  {'median ms':>9}")
    for n in args.sizes:
        prepare(n)
        took = []
        for _ in range(ROUNDS):
            sys.stdout = open(os.devnull, "w")
            try:
                start = time.perf_counter()
                result = controller.load()
                took.append((time.perf_counter() - start) * 1000)
            finally:
                sys.stdout.close()
                sys.stdout = sys.__stdout__
            assert result is None, result
        print(f"{n:>5}  {min(took):8.1f}  {statistics.median(took):9.1f}", flush=True)
    print(f"the whole run took {time.perf_counter() - run_start:.1f} s")


if __name__ == "__main__":
    main()
