"""Operations that overlap, as a host runs them: threads of one process and separate
processes changing edges, peers and the firewall at once end as if they had run one after
the other (no deleted host live, no record stored twice, one rule per port, one rebuild's
rules), against the real ipset, iptables and nginx. The lock's own ways (turns, bounds, fork,
exit, the lock file) are tested in test_lock.py."""
import json
import os
import subprocess
import sys
import threading
import time
from collections import Counter

import pytest
from fastapi import HTTPException

from fenx.controllers.regular import RegularController, RegularPeersController
from fenx.controllers.talisk import EdgesController
from fenx.models.hastrel import AddPeer
from fenx.models.junwick import AddEdge
from fenx.utils.farnoth import LoadEdgesAndPeers
from helpers import (
    ADMINS,
    EDGES,
    IPSET_JSON,
    ORIGIN_MODE,
    PEERS,
    fresh_process,
    input_rules,
    members,
    port_rules,
    wait_for,
    write,
)

pytestmark = pytest.mark.usefixtures("nginx")

LOCK_FILE = "/run/fenx-net-firewall.lock"
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}

PARTNER = r"""
import json, sys
from fastapi import HTTPException
from fenx.controllers.regular import RegularController, RegularPeersController
from fenx.controllers.talisk import EdgesController
from fenx.models.junwick import AddEdge
from fenx.utils.farnoth import LoadEdgesAndPeers
MODE = ("origin", "10.9.9.9")
print("ready", flush=True)
for line in sys.stdin:
    try:
        exec(line)
        print("result:", json.dumps("done"), flush=True)
    except HTTPException as e:
        print("result:", json.dumps(e.status_code), flush=True)
"""


class Partner:
    """Another process of the system: `start(statement)` runs one line of Python there at
    once, `result()` waits for it ("done", or the status of the HTTPException it raised),
    passing over what the operation printed."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", PARTNER], env=ENV, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "ready\n"

    def start(self, statement):
        self.process.stdin.write(statement + "\n")
        self.process.stdin.flush()

    def result(self):
        while True:
            line = self.process.stdout.readline()
            assert line, "the partner process ended"
            if line.startswith("result: "):
                return json.loads(line.removeprefix("result: "))

    def close(self):
        self.process.stdin.close()
        self.process.stdout.close()
        assert self.process.wait(timeout=30) == 0


@pytest.fixture
def partner():
    other = Partner()
    yield other
    other.close()


@pytest.fixture(autouse=True)
def stores():
    write(IPSET_JSON, {"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})
    write(EDGES, [])
    write(PEERS, [])


def edge(name, host, port=9100):
    return AddEdge(name=name, host=host, port=str(port))


def edges():
    return EdgesController(mode=ORIGIN_MODE, farnoth=None)


def peers():
    return RegularPeersController(ORIGIN_MODE, None)


def stored_edges():
    return json.loads(EDGES.read_text())


def stored_peers():
    return json.loads(PEERS.read_text())


def assert_in_step():
    """The live sets and rules are what the stores imply: every stored host live, no other,
    one rule for each port."""
    assert members("edges") in (None, sorted({e["host"] for e in stored_edges()}))
    assert (members("peers") or []) == sorted(ip for p in stored_peers() for ip in p["ips"])
    for name in ("edges", "peers"):
        rules = Counter(port_rules(name))
        assert all(count == 1 for count in rules.values()), rules


def in_threads(*jobs):
    """Runs every job on its own thread at once; re-raises the first error."""
    barrier = threading.Barrier(len(jobs))
    errors = []

    def run(job):
        barrier.wait()
        try:
            job()
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    if errors:
        raise errors[0]


def test_eight_threads_of_edge_and_peer_changes_leave_the_firewall_as_the_answers_imply():
    def job(i):
        def run():
            controller = edges()
            controller.add_edge_method(edge(f"keep{i}", f"10.4.{i}.1", 9100 + i % 3))
            controller.add_edge_method(edge(f"gone{i}", f"10.5.{i}.1", 9200 + i % 2))
            [kept] = [e for e in controller.get_edges() if e["name"] == f"keep{i}"]
            controller.update(kept["id"], edge(f"keep{i}", f"10.6.{i}.1", 9100 + i % 3))
            [gone] = [e for e in controller.get_edges() if e["name"] == f"gone{i}"]
            controller.delete_edge(gone["id"])
            controller = peers()
            controller.add_peer_method(AddPeer(oid="1", ips=[f"10.7.{i}.1"], host=f"p{i}.test", port="22"))
            if i % 2:
                [record] = [p for p in controller.get_peers() if p["host"] == f"p{i}.test"]
                controller.delete_peer(AddPeer(token=record["token"]), None)
        return run

    in_threads(*(job(i) for i in range(8)))

    assert sorted(e["host"] for e in stored_edges()) == sorted(f"10.6.{i}.1" for i in range(8))
    assert sorted(p["host"] for p in stored_peers()) == [f"p{i}.test" for i in range(0, 8, 2)]
    assert_in_step()
    # A delete leaves its port's rule (other edges may share the port): five ports, five rules.
    assert len(port_rules("edges")) == 5 and len(port_rules("peers")) == 1


@pytest.mark.parametrize("change", ["delete-edge", "add-and-delete-edge", "delete-peer"])
def test_a_change_against_the_loader_in_another_process_is_not_undone(partner, change):
    controller = edges()
    for i in range(6):
        controller.add_edge_method(edge(f"sp{i}", f"10.1.0.{i + 1}"), set_doctor_conf=False)
    for i in range(6):
        peers().add_peer_method(AddPeer(oid="1", ips=[f"10.2.0.{i + 1}"], host=f"p{i}.test", port="22"))
    loader = LoadEdgesAndPeers(mode=ORIGIN_MODE)
    loader.farnoth(ORIGIN_MODE)

    # The change starts a little later each round, to meet the loader at each of its steps.
    for round, delay in enumerate((0, 0.01, 0.02, 0.04, 0.08)):
        partner.start("LoadEdgesAndPeers(mode=MODE).farnoth(MODE)")
        time.sleep(delay)
        if change == "delete-edge":
            victim = stored_edges()[0]
            controller.delete_edge(victim["id"], check_doctor_conf=False)
            gone = victim["host"]
        elif change == "add-and-delete-edge":
            controller.add_edge_method(edge(f"new{round}", f"10.3.0.{round + 1}"), set_doctor_conf=False)
            [new] = [e for e in stored_edges() if e["name"] == f"new{round}"]
            controller.delete_edge(new["id"], check_doctor_conf=False)
            gone = new["host"]
        else:
            victim = stored_peers()[0]
            peers().delete_peer(AddPeer(token=victim["token"]), None)
            gone = victim["ips"][0]
        assert partner.result() == "done"

        assert gone not in json.dumps(stored_edges() + stored_peers())
        assert gone not in (members("edges") or []) + (members("peers") or [])
        assert_in_step()


def test_two_processes_adding_one_edge_store_it_once_and_refuse_the_other(partner):
    for round in range(4):
        statement = f"EdgesController(mode=MODE, farnoth=None).add_edge_method(AddEdge(name='twin', " \
                    f"host='10.1.1.{round + 1}', port='9100'), set_doctor_conf=False)"
        partner.start(statement)
        try:
            edges().add_edge_method(edge("twin", f"10.1.1.{round + 1}"), set_doctor_conf=False)
            mine = "done"
        except HTTPException as e:
            mine = e.status_code
        assert sorted([mine, partner.result()], key=str) == [422, "done"]
        assert [e["host"] for e in stored_edges()] == [f"10.1.1.{round + 1}"]
        edges().delete_edge(stored_edges()[0]["id"], check_doctor_conf=False)


def test_two_rebuilds_at_once_end_as_one(partner):
    write(IPSET_JSON, {"list": [ADMINS]})
    RegularController(ORIGIN_MODE, None).load()
    once = input_rules()
    for delay in (0, 0.01, 0.02, 0.04):
        partner.start("RegularController(MODE, None).load()")
        time.sleep(delay)
        RegularController(ORIGIN_MODE, None).load()
        assert partner.result() == "done"
        assert input_rules() == once
    in_threads(*[RegularController(ORIGIN_MODE, None).load] * 2)
    assert input_rules() == once


KILLED_DELETE = """
import sys
from fenx.controllers.regular import RegularPeersController
from fenx.controllers.talisk import EdgesController
from fenx.models.hastrel import AddPeer
mode = ("origin", "10.9.9.9")
if sys.argv[1] == "edge":
    EdgesController(mode=mode, farnoth=None).delete_edge(sys.argv[2], check_doctor_conf=False)
else:
    RegularPeersController(mode, None).delete_peer(AddPeer(token=sys.argv[2]), None)
"""


@pytest.mark.parametrize("kind", ["edge", "peer"])
def test_a_delete_killed_at_its_set_removal_leaves_the_record_for_a_retry(kind, shims, tmp_path):
    """A delete takes the access before the record: killed in between, the record is still
    there, admitting what the set admits, and a retry finishes the delete."""
    if kind == "edge":
        edges().add_edge_method(edge("sp01", "10.1.2.3"), set_doctor_conf=False)
        key, address, live = stored_edges()[0]["id"], "10.1.2.3", "edges"
    else:
        peers().add_peer_method(AddPeer(oid="1", ips=["10.2.0.1"], host="p.test", port="22"))
        key, address, live = stored_peers()[0]["token"], "10.2.0.1", "peers"
    before = stored_edges() + stored_peers()
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)
    shims.wrap("ipset").hold(rf"^ipset del {live} ", fifo)
    deleting = fresh_process(KILLED_DELETE, kind, key, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for((tmp_path / "hold.pid").exists, what="the set removal")
    deleting.kill()
    deleting.wait()
    with open(fifo, "w"):
        pass

    assert stored_edges() + stored_peers() == before
    assert members(live) == [address]

    shims.recover()
    if kind == "edge":
        edges().delete_edge(key, check_doctor_conf=False)
    else:
        assert peers().delete_peer(AddPeer(token=key), None) is None
    assert stored_edges() + stored_peers() == []
    assert members(live) == []


# ---------------------------------------------------------------------------------------
# The lock itself


def test_an_operation_that_calls_others_takes_the_lock_once():
    """update is a delete and an add, each of which saves and adds rules: all of them under
    the one lock of the calling thread, whose file lock is taken once (an inner flock of the
    same process on a new descriptor would wait for ever)."""
    controller = edges()
    controller.add_edge_method(edge("sp01", "10.1.2.3"), set_doctor_conf=False)
    thread = threading.Thread(target=controller.update, args=(stored_edges()[0]["id"], edge("sp01", "10.1.2.4")))
    thread.start()
    thread.join(30)

    assert not thread.is_alive()
    assert [e["host"] for e in stored_edges()] == ["10.1.2.4"]
    assert os.stat(LOCK_FILE).st_mode & 0o777 == 0o600
