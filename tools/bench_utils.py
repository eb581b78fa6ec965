"""How the cost of Utils.add_peers_rules and Utils.add_edge_rules grows with their input.

add_peers_rules: each of N peers has an address and a port of its own, and the "peers" set
entry of the ipset list file lists every one of those ports already (as after an earlier run).
add_edge_rules: N edges whose hosts the "edges" set entry holds already; its two ipset
commands an edge are replaced by a no-op (morvane.subprocess), so only Utils' own work is
measured. Prints N and the CPU and wall seconds of one call, the best of three, and at the
end the time of the whole run.
member check: the time of one stored address through the member check, from add_peers_rules
at MEMBER_PEERS peers of MEMBER_ADDRESSES addresses each against the same peers of one
address each, divided by the addresses added (it includes each address's copy into the file,
a small part).

    ./dev build
    ./dev sandbox env PYTHONPATH=build/dev/stage python tools/bench_utils.py [N ...]

The peers file and the ipset list file live in a temporary directory (the path attributes of
Utils point there), and no command runs, so nothing else is touched.
"""
import argparse
import json
import tempfile
import time
import types
from pathlib import Path

import fenx.utils.morvane as morvane
from fenx.utils.morvane import Utils

SIZES = [100, 1000, 5000]
ROUNDS = 3
MEMBER_PEERS = 5000
MEMBER_ADDRESSES = 9


def address(i):
    return f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"


def prepare_peers(directory, n, addresses=1):
    peers = [{"oid": str(i), "name": f"peer-{i}", "ips": [address(i * addresses + j) for j in range(addresses)],
              "host": f"peer-{i}.example",
              "port": 20000 + i, "peering": True, "token": "t" * 40, "network_protocol": "tcp"}
             for i in range(n)]
    entry = {"name": "peers", "type": "hash:net", "values": [],
             "ssh": [{"dstport": 20000 + i, "target": "ACCEPT", "protocol": "tcp"} for i in range(n)]}
    (directory / "peers.json").write_text(json.dumps(peers))
    (directory / "ipset.json").write_text(json.dumps({"list": [entry]}, indent=2))
    Utils.peers = str(directory / "peers.json")
    Utils.ipsetlist = str(directory / "ipset.json")
    return Utils.add_peers_rules


def prepare_edges(directory, n):
    edges = [{"id": f"{i:08x}", "name": f"edge-{i}", "host": address(i), "port": 8080} for i in range(n)]
    entry = {"name": "edges", "type": "hash:net", "values": [address(i) for i in range(n)], "ssh": []}
    (directory / "edges.json").write_text(json.dumps(edges))
    (directory / "ipset.json").write_text(json.dumps({"list": [entry]}, indent=2))
    Utils.edges = str(directory / "edges.json")
    Utils.ipsetlist = str(directory / "ipset.json")
    return lambda: Utils.add_edge_rules("origin")


def no_commands():
    done = types.SimpleNamespace(returncode=0, stdout=b"", stderr=b"")
    return types.SimpleNamespace(run=lambda argv, **kwargs: done)


def measure(call):
    best = None
    for _ in range(ROUNDS):
        cpu, wall = time.process_time(), time.perf_counter()
        call()
        took = (time.process_time() - cpu, time.perf_counter() - wall)
        best = took if best is None or took < best else best
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=SIZES)
    args = parser.parse_args()
    run_start = time.perf_counter()
    morvane.subprocess = no_commands()
    print(f"{'operation':<16}  {'N':>5}  {'cpu s':>8}  {'wall s':>8}")
    with tempfile.TemporaryDirectory() as scratch:
        for name, prepare in (("add_peers_rules", prepare_peers), ("add_edge_rules", prepare_edges)):
            for n in args.sizes:
                cpu, wall = measure(prepare(Path(scratch), n))
                print(f"{name:<16}  {n:>5}  {cpu:8.4f}  {wall:8.4f}", flush=True)
        one, _ = measure(prepare_peers(Path(scratch), MEMBER_PEERS))
        many, _ = measure(prepare_peers(Path(scratch), MEMBER_PEERS, MEMBER_ADDRESSES))
        per_value = (many - one) / (MEMBER_PEERS * (MEMBER_ADDRESSES - 1))
        print(f"member check: {per_value * 1e6:.2f} us a value (cpu, add_peers_rules at {MEMBER_PEERS} peers "
              f"of {MEMBER_ADDRESSES} addresses against {MEMBER_PEERS} of 1)", flush=True)
    print(f"the whole run took {time.perf_counter() - run_start:.1f} s")


if __name__ == "__main__":
    main()
