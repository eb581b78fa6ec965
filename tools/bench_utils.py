"""How the cost of Utils.add_peers_rules grows with the number of stored peers.

Each of N peers has an address and a port of its own, and the "peers" set entry of the ipset
list file lists every one of those ports already (as after an earlier run). Prints N and the
CPU and wall seconds of one call, the best of three.

    ./dev build
    ./dev sandbox env PYTHONPATH=build/dev/stage python tools/bench_utils.py

The peers file and the ipset list file live in a temporary directory (the path attributes of
Utils point there), and the operation runs no command, so nothing else is touched.
"""
import json
import tempfile
import time
from pathlib import Path

from fenx.utils.morvane import Utils

SIZES = (100, 1000, 5000)
ROUNDS = 3


def address(i):
    return f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"


def prepare(directory, n):
    peers = [{"oid": str(i), "name": f"peer-{i}", "ips": [address(i)], "host": f"peer-{i}.example",
              "port": 20000 + i, "peering": True, "token": "t" * 40, "network_protocol": "tcp"}
             for i in range(n)]
    entry = {"name": "peers", "type": "hash:net", "values": [],
             "ssh": [{"dstport": 20000 + i, "target": "ACCEPT", "protocol": "tcp"} for i in range(n)]}
    (directory / "peers.json").write_text(json.dumps(peers))
    (directory / "ipset.json").write_text(json.dumps({"list": [entry]}, indent=2))
    Utils.peers = str(directory / "peers.json")
    Utils.ipsetlist = str(directory / "ipset.json")


def measure():
    best = None
    for _ in range(ROUNDS):
        cpu, wall = time.process_time(), time.perf_counter()
        Utils.add_peers_rules()
        took = (time.process_time() - cpu, time.perf_counter() - wall)
        best = took if best is None or took < best else best
    return best


def main():
    print(f"{'peers':>6}  {'cpu s':>8}  {'wall s':>8}")
    with tempfile.TemporaryDirectory() as scratch:
        for n in SIZES:
            prepare(Path(scratch), n)
            cpu, wall = measure()
            print(f"{n:>6}  {cpu:8.4f}  {wall:8.4f}")


if __name__ == "__main__":
    main()
