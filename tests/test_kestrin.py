"""The peer monitor: the peers' host names re-resolved against a real DNS server, the
peer set and the peers file moved to the new addresses, the daily report, and its daemon
thread."""
import datetime
import json
import logging
import socket
import threading
import time

import pytest

import services.kestrin as kestrin
from fenx.controllers.distribution import DistributionPeersController
from fenx.controllers.regular import RegularPeersController
from fenx.models.hastrel import AddPeer
from fenx.utils.farnoth import LoadEdgesAndPeers
from helpers import PEERS, OnePass, input_rules, make_set, members, peer_record, port_rule
from services.kestrin import PeerFQDN

MODES = [(("origin", "10.9.9.9"), "peers", RegularPeersController),
         (("distribution", "10.9.9.9"), "origin-peers", DistributionPeersController),
         ("vod", "peers", RegularPeersController)]

OPENING = "\n\n*** Inicio da rotina de validação dos peers - 02/01/2024 - 03:04 ***\n"
CLOSING = "\n\n*** Validação dos peers finalizada ***\n\n\n"
NO_CHANGE = "Sem alterações - Arquivo peers.json inalterado.\n"
LOGGER = "services.kestrin"


class Clock:
    @staticmethod
    def now():
        return datetime.datetime(2024, 1, 2, 3, 4, 59)


MODE_IDS = ["origin", "distribution", "vod-bare-name"]
every_mode = pytest.mark.parametrize("mode", MODES, ids=MODE_IDS)


@pytest.fixture
def mode():
    """The mode value, the peer set it works on and its peers controller's class."""
    return MODES[0]


@pytest.fixture
def monitor(mode, monkeypatch):
    monkeypatch.setattr(kestrin, "datetime", Clock)
    return PeerFQDN(mode[0])


def peer(host, ips, port=22, token="t", **extra):
    return {**peer_record(token, ips, host=host, port=port), **extra}


def store(records, mode=0o600):
    PEERS.write_text(json.dumps(records, indent=2))
    PEERS.chmod(mode)


def report(updated=(), unchanged=()):
    """The printed report: change records as (host, old, new) texts, unchanged hosts."""
    text = OPENING
    if updated:
        text += "Peers Atualizados:\n\n"
        for host, old, new in updated:
            text += f"Host: {host}\n    IPs Antigos:        {old}\n    IPs Novos:          {new}\n"
    if unchanged:
        text += "\nPeers sem alterações:\n" + "".join(f"    {host}\n" for host in unchanged)
    return text + CLOSING


@every_mode
def test_construction(monitor, mode):
    value, _, controller_type = mode
    assert list(vars(monitor)) == ["farnoth", "controller", "stop_flag", "changes"]
    assert type(monitor.farnoth) is LoadEdgesAndPeers and monitor.farnoth.mode is value
    assert type(monitor.controller) is controller_type and monitor.controller.mode is value
    assert monitor.controller.grennet.mode is value
    assert not monitor.stop_flag.is_set()
    assert monitor.changes == {"updated": [], "unchanged": []}
    assert [name for name in vars(PeerFQDN) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "_init_changes", "start_thread", "resolve_dns", "check_port", "update_peer_ips",
        "process_file", "is_fqdn", "print_summary", "run", "stop"]


@every_mode
def test_a_pass_moves_changed_peers_to_their_new_addresses(monitor, mode, dns, capsys, caplog):
    _, set_name, _ = mode
    records = [
        peer("moved.peers.test", ["10.1.0.1", "10.1.0.2"], port=8080, token="a", name="São Paulo"),
        peer("same.peers.test", ["10.2.0.2", "10.2.0.1"], token="b"),
        peer("gone.peers.test", ["10.3.0.1"], token="c"),
        peer("10.4.0.1", ["10.4.0.1"], token="d"),
        # 10.5.0.9 left the set by hand: it must not stall this peer or the ones after it.
        peer("stale.peers.test", ["10.5.0.9"], port=2222, token="e"),
        {"oid": 6, "ips": ["10.6.0.1"], "token": "f"},
        peer("solo.peers.test", "10.7.0.1", token="g"),
        peer("broken.peers.test", ["10.8.0.1"], token="h"),
    ]
    store(records, 0o640)
    make_set(set_name, "10.1.0.1", "10.1.0.2", "10.2.0.1", "10.2.0.2", "10.3.0.1", "10.4.0.1", "10.6.0.1",
             "10.7.0.1", "10.8.0.1")
    dns.table.update({"moved.peers.test": ["10.1.0.3", "10.1.0.1"], "same.peers.test": ["10.2.0.1", "10.2.0.2"],
                      "stale.peers.test": ["10.5.0.2"], "solo.peers.test": ["10.7.0.1"],
                      "broken.peers.test": "SERVFAIL"})

    assert monitor.process_file() is None

    assert capsys.readouterr().out == report(
        updated=[("moved.peers.test", "10.1.0.1, 10.1.0.2", "10.1.0.3, 10.1.0.1"),
                 ("stale.peers.test", "10.5.0.9", "10.5.0.2")],
        unchanged=["same.peers.test", "10.4.0.1", "unknown", "solo.peers.test"])
    expected = [dict(records[0], ips=["10.1.0.3", "10.1.0.1"])] + records[1:4] + [
        dict(records[4], ips=["10.5.0.2"])] + records[5:]
    assert PEERS.read_text() == json.dumps(expected, indent=2)
    assert "S\\u00e3o Paulo" in PEERS.read_text()
    assert PEERS.stat().st_mode & 0o777 == 0o640
    assert members(set_name) == ["10.1.0.1", "10.1.0.3", "10.2.0.1", "10.2.0.2", "10.3.0.1", "10.4.0.1",
                                 "10.5.0.2", "10.6.0.1", "10.7.0.1", "10.8.0.1"]
    assert input_rules()[1:] == [port_rule(set_name, 8080), port_rule(set_name, 2222)]
    assert dns.questions == [(name, "A") for name in (
        "moved.peers.test", "same.peers.test", "gone.peers.test", "stale.peers.test", "solo.peers.test",
        "broken.peers.test")]
    records_logged = caplog.record_tuples
    assert [(name, level) for name, level, _ in records_logged] == [
        (LOGGER, logging.ERROR), (LOGGER, logging.WARNING), (LOGGER, logging.ERROR), (LOGGER, logging.WARNING),
        (LOGGER, logging.WARNING)]
    messages = [message for _, _, message in records_logged]
    assert messages[0] == ("DNS resolution failed for gone.peers.test: "
                           "The DNS query name does not exist: gone.peers.test.")
    assert messages[1] == "No IPs resolved for gone.peers.test"
    assert messages[2].startswith("DNS resolution failed for broken.peers.test: ")
    assert messages[3] == "No IPs resolved for broken.peers.test"
    assert messages[4] == (f"Could not remove old IP 10.5.0.9 of stale.peers.test from the peer set: Command "
                           f"'['ipset', 'del', '{set_name}', '10.5.0.9']' returned non-zero exit status 1.")
    assert monitor.changes == {
        "updated": [{"host": "moved.peers.test", "old_ips": ["10.1.0.1", "10.1.0.2"],
                     "new_ips": ["10.1.0.3", "10.1.0.1"]},
                    {"host": "stale.peers.test", "old_ips": ["10.5.0.9"], "new_ips": ["10.5.0.2"]}],
        "unchanged": ["same.peers.test", "10.4.0.1", "unknown", "solo.peers.test"]}


@every_mode
def test_old_addresses_leave_before_the_new_ones_enter(monitor, mode, dns, shims):
    """Each change in file order: the old addresses one by one, then the new ones with
    the port of the updated record; the file once, at the end."""
    _, set_name, _ = mode
    store([peer("a.peers.test", ["10.1.0.1", "10.1.0.2"], port=8080, token="a"),
           peer("b.peers.test", ["10.2.0.1"], port=9090, token="b")])
    make_set(set_name, "10.1.0.1", "10.1.0.2", "10.2.0.1")
    dns.table.update({"a.peers.test": ["10.1.0.2", "10.1.0.3"], "b.peers.test": ["10.2.0.2"]})
    shims.wrap("ipset")

    monitor.process_file()

    create = ["ipset", "create", set_name, "-exist", "hash:net", "hashsize", "1024", "family", "inet"]
    assert shims.calls("ipset") == [
        ["ipset", "del", set_name, "10.1.0.1"], ["ipset", "del", set_name, "10.1.0.2"],
        create, ["ipset", "-A", set_name, "10.1.0.2"], create, ["ipset", "-A", set_name, "10.1.0.3"],
        ["ipset", "del", set_name, "10.2.0.1"], create, ["ipset", "-A", set_name, "10.2.0.2"]]
    assert members(set_name) == ["10.1.0.2", "10.1.0.3", "10.2.0.2"]
    assert input_rules()[1:] == [port_rule(set_name, 8080), port_rule(set_name, 9090)]


@pytest.mark.parametrize("records, table, unchanged", [
    ([], {}, []),
    ([peer("a.peers.test", ["10.1.0.2", "10.1.0.1"])], {"a.peers.test": ["10.1.0.1", "10.1.0.2", "10.1.0.1"]},
     ["a.peers.test"]),
    ([peer("a.peers.test", "10.1.0.1")], {"a.peers.test": ["10.1.0.1"]}, ["a.peers.test"]),
    # The name check comes first: a name of one label is not resolved at all.
    ([peer("localhost", ["10.1.0.1"]), peer("", ["10.1.0.2"]), peer(None, ["10.1.0.3"])], {},
     ["localhost", "", "None"]),
    ([peer("gone.peers.test", ["10.1.0.1"])], {"gone.peers.test": "NXDOMAIN"}, []),
    ([peer("v6.peers.test", ["10.1.0.1"])], {"v6.peers.test": []}, []),
], ids=["empty", "same-set-other-order", "address-text", "not-names", "nxdomain", "no-a-record"])
def test_a_pass_without_updates_changes_nothing(monitor, dns, shims, capsys, records, table, unchanged):
    store(records)
    before = PEERS.stat()
    dns.table.update(table)
    shims.wrap("ipset", "iptables")

    monitor.process_file()

    assert capsys.readouterr().out == report(unchanged=unchanged) + NO_CHANGE
    after = PEERS.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert shims.calls() == []
    assert [name for name, _ in dns.questions] == list(table)


@pytest.mark.parametrize("stored, old_line, refused", [
    ([], "", []),
    ("10.1.0.1", "10.1.0.1", []),
    (None, "None", [None]),
    (["fd00::1", "10.1.0.1", 7], "fd00::1, 10.1.0.1, 7", ["fd00::1", 7]),
], ids=["empty-list", "address-text", "null", "ipv6-and-number"])
def test_odd_old_addresses_do_not_stall_the_peer(monitor, mode, dns, capsys, caplog, stored, old_line, refused):
    _, set_name, _ = mode
    records = [peer("a.peers.test", stored, token="a"), peer("b.peers.test", ["10.2.0.1"], token="b")]
    store(records)
    make_set(set_name, "10.1.0.1", "10.2.0.1")
    dns.table.update({"a.peers.test": ["10.1.0.5"], "b.peers.test": ["10.2.0.5"]})

    monitor.process_file()

    assert capsys.readouterr().out == report(updated=[("a.peers.test", old_line, "10.1.0.5"),
                                                      ("b.peers.test", "10.2.0.1", "10.2.0.5")])
    assert [r["ips"] for r in json.loads(PEERS.read_text())] == [["10.1.0.5"], ["10.2.0.5"]]
    assert members(set_name) == (["10.1.0.1"] if "10.1.0.1" not in old_line else []) + ["10.1.0.5", "10.2.0.5"]
    warnings = [message for _, level, message in caplog.record_tuples if level == logging.WARNING]
    assert [w.split(" of a.peers.test")[0] for w in warnings] == [f"Could not remove old IP {a}" for a in refused]


@pytest.fixture
def broken_pass(monitor, mode, dns):
    """A stored peer whose name now resolves elsewhere, and its set as the loader left it."""
    store([peer("a.peers.test", ["10.1.0.1"])])
    make_set(mode[1], "10.1.0.1")
    dns.table["a.peers.test"] = ["10.1.0.2"]
    monitor.stop_flag = OnePass()
    return monitor


@pytest.mark.parametrize("damage, error, reported, left", [
    (lambda: PEERS.unlink(), f"[Errno 2] No such file or directory: '{PEERS}'", False, ["10.1.0.1"]),
    (lambda: PEERS.write_text("[{"), "Expecting property name enclosed in double quotes", False, ["10.1.0.1"]),
    # A port the peers controller refuses, after the set has moved already.
    (lambda: store([peer("a.peers.test", ["10.1.0.1"], port="http")]), "invalid literal for int()", True,
     ["10.1.0.2"]),
], ids=["missing-file", "invalid-json", "addpeer-fails"])
def test_a_failed_pass_is_logged_twice_and_the_thread_goes_on(broken_pass, mode, capsys, caplog, damage, error,
                                                                reported, left):
    damage()
    before = PEERS.read_text() if PEERS.exists() else None

    assert broken_pass.run() is None

    out = capsys.readouterr().out
    assert out.startswith(OPENING) == reported
    assert (PEERS.read_text() if PEERS.exists() else None) == before
    assert members(mode[1]) == left
    [first, second] = caplog.record_tuples
    assert first[:2] == second[:2] == (LOGGER, logging.ERROR)
    assert first[2].startswith(f"Error processing file: {error}")
    assert second[2] == "Error in processing loop: " + first[2].removeprefix("Error processing file: ")
    assert broken_pass.stop_flag.waits == [86400]


def test_process_file_raises_what_failed(monitor, caplog):
    with pytest.raises(FileNotFoundError):
        monitor.process_file()

    assert caplog.record_tuples == [
        (LOGGER, logging.ERROR, f"Error processing file: [Errno 2] No such file or directory: '{PEERS}'")]


@pytest.fixture
def slow_pass(monitor, mode, dns):
    """A pass under way, held in the look-up of a.peers.test (moved from 10.1.0.1 to
    10.1.0.2) until the test opens the gate; then the pass is waited for."""
    store([peer("a.peers.test", ["10.1.0.1"], token="a")])
    make_set(mode[1], "10.1.0.1")
    dns.table["a.peers.test"] = ["10.1.0.2"]
    gate = dns.gates["a.peers.test"] = threading.Event()
    thread = threading.Thread(target=monitor.process_file, daemon=True)
    thread.start()
    deadline = time.monotonic() + 5
    while not dns.questions and time.monotonic() < deadline:
        time.sleep(0.01)
    assert dns.questions, "the pass asked nothing"

    def finish():
        gate.set()
        thread.join(10)
        assert not thread.is_alive()

    yield thread, finish
    gate.set()
    thread.join(10)


def test_a_peer_add_does_not_wait_for_the_look_ups(slow_pass, mode):
    thread, finish = slow_pass
    controller = RegularPeersController(mode[0], None)

    started = time.monotonic()
    assert controller.add_peer_method(AddPeer(oid="2", name="new", ips=["10.9.0.1"], host="new.peers.test",
                                              port="22")) is None
    took = time.monotonic() - started
    held = thread.is_alive()
    finish()

    assert held, f"the add waited {took:.1f} s for the pass"
    assert [(r["host"], r["ips"]) for r in json.loads(PEERS.read_text())] == [
        ("a.peers.test", ["10.1.0.2"]), ("new.peers.test", ["10.9.0.1"])]
    assert members(mode[1]) == ["10.1.0.2", "10.9.0.1"]


def test_a_peer_deleted_during_the_look_ups_stays_deleted(slow_pass, mode, capsys):
    _, finish = slow_pass
    assert RegularPeersController(mode[0], None).delete_peer(AddPeer(token="a"), None) is None

    finish()

    # The report tells what the look-ups found; nothing of it is applied to the gone peer.
    assert "Host: a.peers.test\n" in capsys.readouterr().out
    assert json.loads(PEERS.read_text()) == []
    assert members(mode[1]) == []


@every_mode
@pytest.mark.parametrize("live, kept", [
    (["10.1.0.1", "10.1.0.2"], True),
    # 10.1.0.1 is matched by a network of the set but is no member: nothing to try again.
    (["10.1.0.0/24", "10.1.0.2"], False),
], ids=["member", "covered-by-a-network"])
def test_an_old_address_the_set_still_holds_is_tried_again(monitor, mode, dns, shims, caplog, live, kept):
    _, set_name, _ = mode
    store([peer("a.peers.test", ["10.1.0.1", "10.1.0.2"])])
    make_set(set_name, *live)
    dns.table["a.peers.test"] = ["10.1.0.3"]
    shims.wrap("ipset")
    shims.fail(rf"^ipset del {set_name} 10\.1\.0\.1$")

    monitor.process_file()

    [warning] = [message for _, level, message in caplog.record_tuples if level == logging.WARNING]
    assert warning.startswith("Could not remove old IP 10.1.0.1 of a.peers.test from the peer set: ")
    assert json.loads(PEERS.read_text())[0]["ips"] == (["10.1.0.3", "10.1.0.1"] if kept else ["10.1.0.3"])
    assert members(set_name) == sorted(set(live) - {"10.1.0.2"} | {"10.1.0.3"})

    shims.rules.write_text("[]")
    monitor.process_file()

    assert json.loads(PEERS.read_text())[0]["ips"] == ["10.1.0.3"]
    assert members(set_name) == (["10.1.0.3"] if kept else ["10.1.0.0/24", "10.1.0.3"])


def test_the_rewrite_follows_a_symlinked_peers_file(monitor, dns, tmp_path):
    target = tmp_path / "peers.json"
    target.write_text(json.dumps([peer("a.peers.test", ["10.1.0.1"])]))
    target.chmod(0o600)
    PEERS.symlink_to(target)
    dns.table["a.peers.test"] = ["10.1.0.2"]

    monitor.process_file()

    assert PEERS.is_symlink()
    assert json.loads(target.read_text())[0]["ips"] == ["10.1.0.2"]
    assert target.stat().st_mode & 0o777 == 0o600


# ---------------------------------------------------------------------------------------
# Checks

@pytest.mark.parametrize("hostname, expected", [
    ("peer.test", True), ("a.b.peer.test", True), ("localhost", False), ("10.0.0.5", False),
    ("999.999.999.999", False), ("", False), (None, False), ("peer..test", False), ("-peer.test", False),
    ("peer_1.test", False),
])
def test_is_fqdn(monitor, dns, hostname, expected):
    assert monitor.is_fqdn(hostname) is expected
    assert dns.questions == []


@pytest.fixture
def listener():
    """A TCP socket listening on 127.0.0.1:5000."""
    with socket.create_server(("127.0.0.1", 5000)) as server:
        yield server


@pytest.mark.parametrize("args, expected", [
    (("127.0.0.1",), True),
    (("127.0.0.1", 5000, 1), True),
    (("127.0.0.1", 5001), False),
    (("127.0.0.2",), False),
    (("no-such-host.invalid",), False),
])
def test_check_port(monitor, listener, args, expected):
    assert monitor.check_port(*args) is expected


# ---------------------------------------------------------------------------------------
# The thread

def test_stop_before_start_makes_no_pass(monitor, dns, started, capsys):
    store([peer("a.peers.test", ["10.1.0.1"])])
    monitor.stop()

    thread = started(monitor)
    thread.join(5)

    assert not thread.is_alive()
    assert dns.questions == [] and capsys.readouterr().out == ""


def test_stop_ends_the_daily_wait(monitor, mode, dns, started, monkeypatch):
    store([peer("a.peers.test", ["10.1.0.1"])])
    dns.table["a.peers.test"] = ["10.1.0.2"]
    waits = []
    waiting = threading.Event()
    real_wait = monitor.stop_flag.wait

    def wait(timeout=None):
        waits.append(timeout)
        waiting.set()
        return real_wait(timeout)

    monkeypatch.setattr(monitor.stop_flag, "wait", wait)

    thread = started(monitor)
    assert waiting.wait(10)
    assert thread.is_alive()
    assert json.loads(PEERS.read_text())[0]["ips"] == ["10.1.0.2"]

    monitor.stop()
    thread.join(5)

    assert not thread.is_alive()
    assert waits == [86400]
    assert dns.questions == [("a.peers.test", "A")]
    assert members(mode[1]) == ["10.1.0.2"]


def test_a_stopped_monitor_leaves_between_two_look_ups(monitor, mode, dns, started):
    """Each look-up may take the resolver's whole lifetime: a monitor stopped (as interpreter
    exit stops it) asks no further name, and changes nothing."""
    store([peer("a.peers.test", ["10.1.0.1"], token="a"), peer("b.peers.test", ["10.2.0.1"], token="b")])
    before = PEERS.read_text()
    dns.table.update({"a.peers.test": ["10.1.0.2"], "b.peers.test": ["10.2.0.2"]})
    gate = dns.gates["a.peers.test"] = threading.Event()
    thread = started(monitor)
    deadline = time.monotonic() + 5
    while not dns.questions and time.monotonic() < deadline:
        time.sleep(0.01)

    monitor.stop()
    gate.set()
    thread.join(10)

    assert not thread.is_alive()
    assert {name for name, _ in dns.questions} == {"a.peers.test"}
    assert PEERS.read_text() == before
