"""The edge synchroniser (LoadEdgesAndPeers.get_edges_routine) against an origin appliance on
127.0.0.1:9099: a good list replaces the local edges, anything else leaves them and the
loop goes on after its 30-second wait."""
import json
import re
import threading
import time

import pytest

import loopback
from fenx.controllers.talisk import EdgesController
from fenx.models.junwick import AddEdge
from fenx.utils import morvane
from fenx.utils.farnoth import LoadEdgesAndPeers
from helpers import EDGES, IPSET_JSON, LOCATIONS, input_rules, members, port_rule

MODE = ("edge", "127.0.0.1")
FAILURE = ("Não foi possível solicitar as edges para a origin, instale a versao mais recente do fenx-net-firewall "
           "na origin para resolver o problema.")

RECEIVED = [
    {"id": "0rigin01", "group": "g", "description": None, "label": None, "host": "10.2.0.1", "port": 9100,
     "name": "e1", "extra": "dropped"},
    {"id": "0rigin02", "host": "10.2.0.2", "port": "9101", "name": "e2"},
]


class EndOfCycles(BaseException):
    """Ends the endless loop from its wait: outside the Exception family, so nothing the
    system catches can swallow it."""


class ExitEvent:
    """The exit signal the wait between two cycles listens to: records each wait, and at the
    n-th one ends the loop (`exiting`: as interpreter exit would, else by EndOfCycles)."""

    def __init__(self, n, exiting=False):
        self.waits, self.n, self.exiting = [], n, exiting

    def is_set(self):
        return False

    def wait(self, seconds):
        self.waits.append(seconds)
        if len(self.waits) < self.n:
            return False
        if self.exiting:
            return True
        raise EndOfCycles


@pytest.fixture
def cycles(monkeypatch):
    """run(origin_ip, n): the synchroniser for n cycles; returns the waits it asked for."""
    def run(origin_ip, n=1):
        event = ExitEvent(n)
        with monkeypatch.context() as patch:
            patch.setattr(morvane._exit, "event", event)
            with pytest.raises(EndOfCycles):
                LoadEdgesAndPeers(mode=MODE).get_edges_routine(origin_ip)
        return event.waits

    return run


@pytest.fixture(autouse=True)
def local():
    """Two local edges, added through the edge operations."""
    IPSET_JSON.write_text('{"list": []}')
    controller = EdgesController(mode=MODE, farnoth=None)
    controller.add_edge_method(AddEdge(name="sp01", host="10.1.2.3", port="9099"), set_doctor_conf=False)
    controller.add_edge_method(AddEdge(name="sp02", host="10.1.2.4", port="8080"), set_doctor_conf=False)


def local_state():
    return EDGES.read_bytes(), members("edges")


def reports(capsys):
    """The synchroniser's own lines, without those of the saves it causes."""
    return [line for line in capsys.readouterr().out.splitlines()
            if line.startswith(("edge ", "Todas", "Não foi possível solicitar"))]


@pytest.mark.parametrize("origin_ip", ["127.0.0.1", "origin.test"])
def test_a_good_list_replaces_the_local_edges(origin, cycles, capsys, hosts, origin_ip):
    hosts({"origin.test": ["127.0.0.1"]})
    origin.answer((200, RECEIVED))
    capsys.readouterr()

    assert cycles(origin_ip) == [30]

    stored = json.loads(EDGES.read_text())
    assert [(r["name"], r["host"], r["port"], r["group"]) for r in stored] == [
        ("e1", "10.2.0.1", 9100, "g"), ("e2", "10.2.0.2", 9101, None)]
    assert all(re.fullmatch(r"[0-9a-f]{8}", r["id"]) for r in stored)
    assert "extra" not in stored[0]
    assert members("edges") == ["10.2.0.1", "10.2.0.2"]
    assert [rule for rule in input_rules() if "--dport 910" in rule] == [port_rule("edges", port)
                                                                         for port in (9100, 9101)]
    assert reports(capsys) == ["edge e1 atualizada", "edge e2 atualizada", "Todas as edges foram atualizadas"]
    [(path, headers)] = origin.requests
    assert (path, headers["Content-type"], headers["Host"]) == ("/get-edges", "application/json",
                                                                f"{origin_ip}:9099")
    assert not LOCATIONS.exists()


def test_every_cycle_replaces_the_edges_anew(origin, cycles):
    origin.answer((200, RECEIVED))
    cycles("127.0.0.1")
    first = [r["id"] for r in json.loads(EDGES.read_text())]

    cycles("127.0.0.1")

    assert len(origin.requests) == 2
    assert not set(first) & {r["id"] for r in json.loads(EDGES.read_text())}


def test_an_empty_list_deletes_every_local_edge(origin, cycles, capsys):
    capsys.readouterr()

    cycles("127.0.0.1")

    assert json.loads(EDGES.read_text()) == [] and members("edges") == []
    assert reports(capsys) == ["Todas as edges foram atualizadas"]


@pytest.mark.parametrize("origin_ip, answer", [
    pytest.param("127.0.0.1", (500, RECEIVED), id="status-500"),
    pytest.param("127.0.0.1", (404, "[]"), id="status-404"),
    pytest.param("127.0.0.1", (200, "<html>not json"), id="not-json"),
    pytest.param("127.0.0.1", (200, {"edges": RECEIVED}), id="an-object"),
    pytest.param("127.0.0.1", (200, "null"), id="null"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], 7]), id="element-not-an-object"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], {"host": ["10.2.0.3"], "port": 1}]), id="host-a-list"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], {"host": "edge.example", "port": 1, "name": "x"}]),
                 id="host-a-name"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], {"host": "0.0.0.0", "port": 1, "name": "x"}]),
                 id="host-no-single-address"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], {"host": "10.2.0.3", "port": "abc", "name": "x"}]),
                 id="port-no-number"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], {"host": "10.2.0.3", "port": 70000, "name": "x"}]),
                 id="port-out-of-range"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], {"host": "10.2.0.3", "name": "x"}]), id="port-missing"),
    pytest.param("127.0.0.1", (200, [RECEIVED[0], {**RECEIVED[0], "port": 1, "id": "x"}]), id="pair-twice"),
    pytest.param("127.0.0.1:8081/x#", (200, RECEIVED), id="address-with-port-and-path"),
    pytest.param("127.0.0.1/", (200, RECEIVED), id="address-with-slash"),
    pytest.param("", (200, RECEIVED), id="empty-address"),
    pytest.param("origin .test", (200, RECEIVED), id="address-with-blank"),
    pytest.param("origin..test", (200, RECEIVED), id="empty-label"),
    pytest.param(None, (200, RECEIVED), id="no-address"),
    pytest.param("unknown.invalid", (200, RECEIVED), id="name-that-does-not-resolve"),
])
def test_a_failed_request_leaves_the_local_edges(origin, cycles, capsys, origin_ip, answer):
    origin.answer(answer)
    before = local_state()
    capsys.readouterr()

    assert cycles(origin_ip) == [30]

    assert local_state() == before
    assert reports(capsys) == [FAILURE]


def test_no_origin_server_leaves_the_local_edges(origin, cycles, capsys):
    origin.close()
    before = local_state()
    capsys.readouterr()

    assert cycles("127.0.0.1", 3) == [30, 30, 30]

    assert local_state() == before
    assert reports(capsys) == [FAILURE] * 3


def test_the_loop_goes_on_after_a_failure(origin, cycles, capsys):
    origin.answer((500, "[]"), (200, RECEIVED))
    capsys.readouterr()

    assert cycles("127.0.0.1", 2) == [30, 30]

    assert [r["name"] for r in json.loads(EDGES.read_text())] == ["e1", "e2"]
    assert reports(capsys) == [FAILURE, "edge e1 atualizada", "edge e2 atualizada",
                               "Todas as edges foram atualizadas"]


def test_a_local_edge_already_gone_is_passed_over(origin, cycles):
    [first, second] = json.loads(EDGES.read_text())
    EDGES.write_text(json.dumps([first, {**second, "id": first["id"]}, {"name": "no id", "host": "10.1.2.9"}]))
    origin.answer((200, RECEIVED))

    assert cycles("127.0.0.1") == [30]

    assert [r["name"] for r in json.loads(EDGES.read_text())] == ["no id", "e1", "e2"]


def test_any_other_error_ends_the_routine(origin, monkeypatch):
    origin.answer((200, RECEIVED))
    IPSET_JSON.unlink()
    monkeypatch.setattr(morvane._exit, "event", ExitEvent(0))

    with pytest.raises(FileNotFoundError):
        LoadEdgesAndPeers(mode=MODE).get_edges_routine("127.0.0.1")
    # The add that failed took its record back.
    assert json.loads(EDGES.read_text()) == []


@pytest.mark.parametrize("body", [loopback.Trickle(length=60), loopback.Trickle()], ids=["for-15-s", "endless"])
def test_an_origin_that_trickles_its_list_is_cut_at_ten_seconds(origin, cycles, capsys, body):
    before = local_state()
    origin.answer((200, body))
    capsys.readouterr()

    started = time.monotonic()
    assert cycles("127.0.0.1") == [30]

    assert 9.5 < time.monotonic() - started < 13
    assert reports(capsys) == [FAILURE]
    assert local_state() == before


def test_the_routine_returns_when_the_interpreter_exits(origin, monkeypatch):
    origin.answer((200, RECEIVED))
    event = ExitEvent(2, exiting=True)
    monkeypatch.setattr(morvane._exit, "event", event)

    assert LoadEdgesAndPeers(mode=MODE).get_edges_routine("127.0.0.1") is None
    assert event.waits == [30, 30]


def test_a_routine_off_the_main_thread_is_waited_for_at_exit_while_it_runs(origin, monkeypatch):
    """Interpreter exit waits for every thread inside the system: the synchroniser's thread is
    known as inside from its first step to its return."""
    origin.answer((200, RECEIVED))
    inside_during_the_wait = []

    class Exiting(ExitEvent):
        def wait(self, seconds):
            inside_during_the_wait.extend(morvane._exit.inside)
            return True

    monkeypatch.setattr(morvane._exit, "event", Exiting(1))
    thread = threading.Thread(target=LoadEdgesAndPeers(mode=MODE).get_edges_routine, args=("127.0.0.1",))
    thread.start()
    thread.join(10)

    assert inside_during_the_wait == [thread.ident]
    assert morvane._exit.inside == {}
