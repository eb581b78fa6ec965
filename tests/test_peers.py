"""Peering partners of the regular modes: the peers file, set "peers" and its port rules,
and the factory that picks the peers controller of a mode."""
import json
import os
import re
import socket
import stat
import subprocess
import sys
import types

import pytest

import fenx.controllers.grennet
import fenx.controllers.regular.sarquin as sarquin
from fenx.controllers.brasmoor import PeersController
from fenx.controllers.distribution import DistributionPeersController
from fenx.controllers.regular import RegularPeersController
from fenx.controllers.velmont import BasePeersController
from fenx.models.hastrel import AddPeer
from helpers import (
    ORIGIN_MODE,
    PEERS,
    SETS_FILE,
    make_set,
    members,
    operations,
    peer,
    peer_record,
    port_rule,
    port_rules,
    refusals,
    rule_command,
    run,
    set_commands,
)


@pytest.fixture
def tools(shims):
    """Every ipset and iptables run logged; the regular save shows as one "ipset save"."""
    shims.wrap("ipset", "iptables")
    shims.saves = lambda: shims.calls("ipset").count(["ipset", "save"])
    return shims


@pytest.fixture
def peers_file():
    def write(content):
        PEERS.write_text(content if isinstance(content, str) else json.dumps(content))
    write("[]")
    return write


@pytest.fixture
def controller():
    return RegularPeersController(ORIGIN_MODE, None)


# ---------------------------------------------------------------------------------------
# Adding


def test_new_peer_is_stored_let_in_and_saved(controller, peers_file, tools):
    result = controller.add_peer_method(peer(
        oid="7", name="Lisboa é", ips=["10.0.0.1", "10.0.0.2"], host="peer.test", port="8080",
        networkProtocol="both"))

    ipset_runs, iptables_runs = tools.calls("ipset"), tools.calls("iptables")
    text = PEERS.read_text()
    token = json.loads(text)[0]["token"]
    assert result is None
    assert re.fullmatch(r"[A-Za-z0-9]{40}", token)
    assert text == (
        '[{"oid": 7, "name": "Lisboa \\u00e9", "ips": ["10.0.0.1", "10.0.0.2"], '
        '"host": "peer.test", "port": 8080, "peering": "WAITING_PEER", '
        f'"token": "{token}", "network_protocol": "both"}}]')
    assert members("peers") == ["10.0.0.1", "10.0.0.2"]
    assert port_rules("peers") == [port_rule("peers", 8080)]
    assert ipset_runs == set_commands("peers", "10.0.0.1", "10.0.0.2") + [["ipset", "save"]]
    assert [argv for argv in iptables_runs if argv[1] == "-A"] == [rule_command("peers", "8080")]
    assert tools.saves() == 1
    assert "add peers 10.0.0.1" in SETS_FILE.read_text()


def test_each_peer_gets_a_token_of_its_own(controller, peers_file):
    controller.add_peer_method(peer(host="a.test", ips=["10.0.0.1"]))
    controller.add_peer_method(peer(host="b.test", ips=["10.0.0.2"]))

    first, second = (r["token"] for r in json.loads(PEERS.read_text()))
    assert first != second


def test_known_host_only_reapplies_its_addresses(controller, peers_file, tools, capsys):
    request = peer(ips=["10.0.0.1", "10.0.0.2"])
    controller.add_peer_method(request)
    stored = PEERS.read_text()
    run("ipset", "del", "peers", "10.0.0.2")
    tools.clear()
    capsys.readouterr()

    result = controller.add_peer_method(request)

    assert result == "Este host já foi adicionado."
    assert PEERS.read_text() == stored
    assert tools.saves() == 0
    assert members("peers") == ["10.0.0.1", "10.0.0.2"]
    # An address already in the set is no failure: no refusal line for it.
    assert capsys.readouterr().out == ""
    assert port_rules("peers") == [port_rule("peers", 22)]


def test_one_port_rule_however_often_the_port_is_added(controller, peers_file):
    controller.add_peer_method(peer(host="a.test", ips=["10.0.0.1"], port="0022"))
    controller.add_peer_method(peer(host="b.test", ips=["10.0.0.2"], port="22"))
    controller.add_peer_method(peer(host="a.test", ips=["10.0.0.1"], port="0022"))
    controller.addpeer(peer(port="22"), "10.0.0.3")

    assert [r["port"] for r in json.loads(PEERS.read_text())] == [22, 22]
    assert port_rules("peers") == [port_rule("peers", 22)]


@pytest.mark.parametrize("port", ["abc", "0", "65536", "1:65535"])
def test_addpeer_refuses_a_port_iptables_would_misread(controller, port):
    with pytest.raises(ValueError):
        controller.addpeer(peer(port=port), "10.0.0.1")
    assert port_rules("peers") == []


def test_a_rule_in_another_chain_counts(controller, peers_file):
    run("ipset", "create", "peers", "hash:net")
    run("iptables", "-N", "PEERS")
    run("iptables", "-A", "PEERS", "-p", "tcp", "-m", "set", "--match-set", "peers", "src",
        "--dport", "22", "-j", "ACCEPT")

    controller.add_peer_method(peer())

    assert port_rules("peers") == []


def test_a_rule_for_another_set_on_the_same_port_does_not_count(controller, peers_file):
    run("ipset", "create", "edges", "hash:net")
    run("iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "edges", "src",
        "--dport", "22", "-j", "ACCEPT")

    controller.add_peer_method(peer())

    assert port_rules("peers") == [port_rule("peers", 22)]


# Both peers controllers: the class, its mode, its peer set and the tail of its refusal line.
PEER_CONTROLLERS = [
    pytest.param(RegularPeersController, ORIGIN_MODE, "peers", " ao ipset.", id="regular"),
    pytest.param(DistributionPeersController, ("distribution", "10.9.9.9"), "origin-peers",
                 " ao ipset origin-peers.", id="distribution"),
]


@pytest.mark.parametrize("cls, mode, peer_set, tail", PEER_CONTROLLERS)
@pytest.mark.parametrize("stored_ips, fields, in_set", [
    pytest.param(["10.0.0.1"], {"ips": ["0.0.0.0/1"], "port": "22"}, ["10.0.0.1"], id="other-network-and-port"),
    pytest.param(["10.0.0.1"], {"ips": ["10.0.0.2"], "port": "5000"}, ["10.0.0.1"], id="other-address"),
    pytest.param(["10.0.0.1"], {"ips": ["10.0.0.1"], "port": ""}, ["10.0.0.1"], id="empty-port"),
    pytest.param([], {"ips": ["0.0.0.0/1"], "port": "22"}, ["10.1.0.1"], id="record-without-addresses"),
])
def test_a_request_naming_a_stored_host_reapplies_only_the_stored_record(
        peers_file, tools, hosts, cls, mode, peer_set, tail, stored_ips, fields, in_set):
    # Access a request brought in under a stored host would show in no record, and deleting
    # the peer would not take it back.
    hosts({"v4.peers.test": ["10.1.0.1"]})
    peers_file([peer_record("T" * 40, stored_ips, host="v4.peers.test", port=5000)])
    stored = PEERS.read_text()

    result = cls(mode, None).add_peer_method(peer(host="v4.peers.test", **fields))

    assert result == "Este host já foi adicionado."
    assert PEERS.read_text() == stored
    assert members(peer_set) == in_set
    assert port_rules(peer_set) == [port_rule(peer_set, 5000)]
    assert tools.saves() == 0


@pytest.mark.parametrize("cls, mode, peer_set, tail", PEER_CONTROLLERS)
@pytest.mark.parametrize("host, ips, refused", [
    ("peer.test", ["1.2.3.4/0"], ["1.2.3.4/0"]),
    ("peer.test", ["0.0.0.0/0"], ["0.0.0.0/0"]),
    ("peer.test", ["10.0.0.0/255.0.0.0", "10.0.0.0/0.0.0.255"], ["10.0.0.0/255.0.0.0", "10.0.0.0/0.0.0.255"]),
    ("v6-only.peers.test", [], ["fd00::1"]),
], ids=["prefix-0", "everything", "masks", "resolves-to-ipv6-only"])
def test_a_peer_without_an_address_the_set_takes_is_refused(
        peers_file, tools, hosts, capsys, cls, mode, peer_set, tail, host, ips, refused):
    # Stored, such a peer would hand the set entry of the ipset list file a value the set
    # refuses (or, without addresses, its host name) at the next vod step.
    hosts({"v6-only.peers.test": ["fd00::1"]})

    assert cls(mode, None).add_peer_method(peer(host=host, ips=ips)) is None

    assert PEERS.read_text() == "[]"
    assert tools.calls() == []
    assert members(peer_set) is None
    assert refusals(capsys.readouterr().out) == [f"Não foi possível adicionar o host {a}{tail}" for a in refused]


@pytest.mark.parametrize("host, ips, stored, in_set, refused", [
    ("v4.peers.test", [], ["10.1.0.1"], ["10.1.0.1"], []),
    ("v4.peers.test", None, ["10.1.0.1"], ["10.1.0.1"], []),
    # The peer set holds IPv4 only: an IPv6 answer is refused and not stored.
    ("dual.peers.test", [], ["10.1.0.2"], ["10.1.0.2"], ["fd00::2"]),
    # The second add of an address finds it in the set: no refusal.
    ("v4.peers.test", ["10.2.0.1", "10.2.0.1"], ["10.2.0.1", "10.2.0.1"], ["10.2.0.1"], []),
    ("v4.peers.test", ["10.2.0.0/24"], ["10.2.0.0/24"], ["10.2.0.0/24"], []),
    ("v4.peers.test", ["10.2.0.5/24", "10.2.0.9/32", "1.2.3.4/0"], ["10.2.0.0/24", "10.2.0.9"],
     ["10.2.0.0/24", "10.2.0.9"], ["1.2.3.4/0"]),
    ("v4.peers.test", ["fd00::1", "10.2.0.1", "::ffff:10.2.0.2", "fd00::/64"], ["10.2.0.1"], ["10.2.0.1"],
     ["fd00::1", "::ffff:10.2.0.2", "fd00::/64"]),
], ids=["resolved-v4", "ips-none", "resolved-v4-and-v6", "given-twice", "network", "canonical", "given-v6"])
def test_addresses_given_or_resolved(controller, peers_file, hosts, capsys,
                                     host, ips, stored, in_set, refused):
    hosts({"v4.peers.test": ["10.1.0.1"], "dual.peers.test": ["10.1.0.2", "fd00::2"]})

    controller.add_peer_method(peer(host=host, ips=ips))

    assert sorted(json.loads(PEERS.read_text())[0]["ips"]) == stored
    assert members("peers") == in_set
    assert refusals(capsys.readouterr().out) == [
        f"Não foi possível adicionar o host {address} ao ipset." for address in refused]
    assert port_rules("peers") == [port_rule("peers", 22)]


@pytest.mark.parametrize("stored", ["[]", None], ids=["peers-file", "no-peers-file"])
def test_a_host_that_does_not_resolve_changes_nothing(controller, peers_file, tools, stored):
    if stored is None:
        PEERS.unlink()

    # The host is resolved before the peers file is read.
    with pytest.raises(socket.gaierror):
        controller.add_peer_method(peer(host="nowhere.peers.test", ips=[]))

    assert (PEERS.read_text() if PEERS.exists() else None) == stored
    assert tools.calls() == []


@pytest.mark.parametrize("fields, error", [
    ({"oid": "x"}, ValueError),
    ({"oid": None}, TypeError),
    ({"port": "abc"}, ValueError),
    ({"port": None}, TypeError),
    ({"port": ""}, ValueError),
    ({"port": "0"}, ValueError),
    ({"port": "65536"}, ValueError),
    ({"port": "1:65535"}, ValueError),
    ({"port": "-22"}, ValueError),
])
def test_bad_oid_or_port_leaves_everything_unchanged(controller, peers_file, tools, fields, error):
    peers_file([peer_record("T" * 40, ["10.0.0.9"], host="other.test")])
    before = PEERS.read_text()

    with pytest.raises(error):
        controller.add_peer_method(peer(**fields))

    assert PEERS.read_text() == before
    assert tools.calls() == []


def test_texts_that_are_no_address_never_reach_ipset(controller, peers_file, tools, capsys):
    controller.add_peer_method(peer(ips=["peer.example.com", "-exist", "10.0.0.1 ", "1.2.3.4/0", "10.0.0.1"]))

    adds = [argv[3] for argv in tools.calls("ipset") if argv[1] == "-A"]
    assert adds == ["10.0.0.1"]
    assert members("peers") == ["10.0.0.1"]
    assert json.loads(PEERS.read_text())[0]["ips"] == ["10.0.0.1"]
    assert refusals(capsys.readouterr().out) == [
        "Não foi possível adicionar o host peer.example.com ao ipset.",
        "Não foi possível adicionar o host -exist ao ipset.",
        "Não foi possível adicionar o host 10.0.0.1  ao ipset.",
        "Não foi possível adicionar o host 1.2.3.4/0 ao ipset."]


def test_a_set_that_cannot_be_created_still_gets_its_port_rule(controller, peers_file, tools, capsys):
    run("ipset", "create", "peers", "hash:ip")

    assert controller.addpeer(peer(), "10.0.0.1") is None

    assert [argv for argv in tools.calls("ipset") if argv[1] == "-A"] == []
    assert members("peers") == []
    assert capsys.readouterr().out == "Não foi possível criar o ipset peers.\n"
    assert port_rules("peers") == [port_rule("peers", 22)]


def test_peers_without_a_host_are_different_peers(controller, peers_file):
    assert controller.add_peer_method(peer(host=None, ips=["10.0.0.1"])) is None
    assert controller.add_peer_method(peer(host=None, ips=["10.0.0.2"])) is None
    assert controller.add_peer_method(peer(host="", ips=["10.0.0.3"])) is None
    assert controller.add_peer_method(peer(host="", ips=["10.0.0.4"])) is None

    assert [r["ips"] for r in json.loads(PEERS.read_text())] == [
        ["10.0.0.1"], ["10.0.0.2"], ["10.0.0.3"], ["10.0.0.4"]]
    assert members("peers") == ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"]


@pytest.mark.parametrize("requested, stored", [
    ("both", "both"), ("v6only", "v6only"), ("v4only", "v4only"),
    ("BOTH", "v4only"), ("", "v4only"), (None, "v4only"),
])
def test_network_protocol(controller, peers_file, requested, stored):
    controller.add_peer_method(peer(networkProtocol=requested))

    assert json.loads(PEERS.read_text())[0]["network_protocol"] == stored


@pytest.mark.parametrize("layout", ["[ ]", "indented"])
def test_any_layout_is_read_and_rewritten_compact(controller, peers_file, layout):
    old = [peer_record("T" * 40, ["10.0.0.9"], host="other.test")] if layout == "indented" else []
    peers_file(json.dumps(old, indent=2) if old else layout)

    controller.add_peer_method(peer())

    records = old + [json.loads(PEERS.read_text())[-1]]
    assert PEERS.read_text() == json.dumps(records)


def test_known_host_leaves_an_indented_file_alone(controller, peers_file):
    indented = json.dumps([peer_record("T" * 40, ["10.0.0.1"], host="peer.test")], indent=2)
    peers_file(indented)

    controller.add_peer_method(peer())

    assert PEERS.read_text() == indented


def test_the_peers_file_keeps_its_mode_and_is_replaced_whole(controller, peers_file):
    PEERS.chmod(0o640)

    controller.add_peer_method(peer())

    assert stat.S_IMODE(PEERS.stat().st_mode) == 0o640
    # Nothing is left beside it: no temporary file, no lock file.
    assert sorted(os.listdir(PEERS.parent)) == ["peers.json"]


def test_a_linked_peers_file_stays_a_link(controller, tmp_path):
    target = tmp_path / "peers.json"
    target.write_text("[]")
    PEERS.symlink_to(target)

    controller.add_peer_method(peer())
    [stored] = json.loads(target.read_text())
    assert controller.delete_peer(AddPeer(token=stored["token"]), None) is None

    assert os.readlink(PEERS) == str(target)
    assert target.read_text() == "[]"


# Adds 50 peers of its own, starting when the start file appears; the firewall work is
# left out, the peers file is what the processes share.
ADDER = """
import sys, time
from pathlib import Path
import fenx.controllers.grennet
from fenx.controllers.regular import RegularPeersController
from fenx.models.hastrel import AddPeer

class Firewall:
    def save(self):
        pass

fenx.controllers.grennet.CommonController = lambda **kwargs: Firewall()
RegularPeersController.addpeer = lambda self, aps, host: None
process, start = sys.argv[1], Path(sys.argv[2])
controller = RegularPeersController(("origin", ""), None)
while not start.exists():
    time.sleep(0.001)
for i in range(50):
    controller.add_peer_method(
        AddPeer(oid="1", ips=[f"10.{process}.0.{i}"], host=f"p{process}-{i}.test", port="22"))
"""


def test_concurrent_additions_lose_no_peer(peers_file, tmp_path):
    start = tmp_path / "start"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    adders = [subprocess.Popen([sys.executable, "-c", ADDER, str(n), str(start)], env=env) for n in (1, 2)]
    start.touch()

    assert [adder.wait(timeout=120) for adder in adders] == [0, 0]
    hosts = sorted(r["host"] for r in json.loads(PEERS.read_text()))
    assert hosts == sorted(f"p{n}-{i}.test" for n in (1, 2) for i in range(50))


def test_adding_without_a_peers_file_raises(controller, tools):
    with pytest.raises(FileNotFoundError):
        controller.add_peer_method(peer())
    assert tools.calls() == []
    assert not PEERS.exists()


# ---------------------------------------------------------------------------------------
# Reading

GOOD = [peer_record("A" * 40, ["10.0.0.1"], host="a.test"), peer_record("B" * 40, ["10.0.0.2"], host="b.test")]


@pytest.mark.parametrize("content, expected", [
    (json.dumps(GOOD), GOOD),
    (json.dumps(GOOD, indent=2), GOOD),
    ("[ ]", []),
    ('{"oid": 1}', {"oid": 1}),
])
def test_get_peers(controller, peers_file, content, expected):
    peers_file(content)
    assert controller.get_peers() == expected


@pytest.mark.parametrize("content, fault", [
    ('[{"oid": 1,', "Expecting property name enclosed in double quotes: line 1 column 12 (char 11)"),
    ("", "Expecting value: line 1 column 1 (char 0)"),
])
def test_get_peers_of_a_broken_file_prints_the_fault(controller, peers_file, capsys, content, fault):
    peers_file(content)

    assert controller.get_peers() == []
    assert capsys.readouterr().out == fault + "\n"


def test_get_peers_without_a_file_raises(controller):
    with pytest.raises(FileNotFoundError):
        controller.get_peers()


# ---------------------------------------------------------------------------------------
# Collaborators


def resolving_to(address):
    answer = (socket.AF_INET, socket.SOCK_STREAM, 6, "", (address, 0))
    return types.SimpleNamespace(getaddrinfo=lambda host, port: [answer])


def refusing_every_address():
    def refuse(address, strict):
        raise ValueError(f"{address} refused by the fake")
    return types.SimpleNamespace(IPv4Network=refuse, ip_network=refuse)


def test_patching_the_module_socket_fakes_it_for_the_peers_code(monkeypatch, controller, peers_file):
    """The peers code reads socket, ipaddress, json and the file modules through the controller's
    module, as a Python module reads its globals."""
    monkeypatch.setattr(sarquin, "socket", resolving_to("10.7.0.1"))

    controller.add_peer_method(peer(host="fake.peers.test", ips=[]))

    assert json.loads(PEERS.read_text())[0]["ips"] == ["10.7.0.1"]


def test_patching_the_module_ipaddress_fakes_it_for_the_removal_check(monkeypatch, controller):
    monkeypatch.setattr(sarquin, "ipaddress", refusing_every_address())

    with pytest.raises(ValueError, match="refused by the fake"):
        controller.ipset_delete_peers(["10.2.0.1"])


def test_patching_the_module_json_fakes_it_for_the_peers_reader(monkeypatch, controller, peers_file):
    monkeypatch.setattr(sarquin, "json", types.SimpleNamespace(loads=lambda text: ["faked"],
                                                              JSONDecodeError=json.JSONDecodeError))
    assert controller.get_peers() == ["faked"]


@pytest.mark.parametrize("token, expected", [
    ("B" * 40, GOOD[1]),
    ("b" * 40, {}),
    ("C" * 40, {}),
    (None, {}),
])
def test_one_peer(controller, peers_file, token, expected):
    peers_file(GOOD)
    assert controller.one_peer(token) == expected


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ("[{", json.JSONDecodeError),
    ("", json.JSONDecodeError),
    ('[{"oid": 1}]', KeyError),
    ("[1]", TypeError),
])
def test_one_peer_returns_what_went_wrong(controller, peers_file, capsys, content, error):
    if content is None:
        PEERS.unlink()
    else:
        peers_file(content)

    assert isinstance(controller.one_peer("A" * 40), error)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------------------
# Deleting

T1, T2 = "1" * 40, "2" * 40


@pytest.fixture
def stored_peers(peers_file):
    records = [peer_record(T1, ["10.0.0.1", "10.0.0.2"], host="a.test"),
               peer_record(T2, ["10.0.0.3", "10.0.0.2"], host="b.test"),
               peer_record(T1, ["10.0.0.4"], host="c.test")]
    peers_file(json.dumps(records, indent=2))
    make_set("peers", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4")
    return records


@pytest.mark.parametrize("token, kept, in_set", [
    ("9" * 40, [0, 1, 2], ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"]),
    (None, [0, 1, 2], ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"]),
    (T2, [0, 2], ["10.0.0.1", "10.0.0.4"]),
    (T1, [1], ["10.0.0.3"]),
], ids=["no-record", "token-none", "one-record", "two-records"])
def test_delete_by_token(controller, stored_peers, tools, capsys, token, kept, in_set):
    assert controller.delete_peer(AddPeer(token=token), None) is None

    assert PEERS.read_text() == json.dumps([stored_peers[i] for i in kept])
    assert members("peers") == in_set
    assert tools.saves() == 1
    assert "Erro" not in capsys.readouterr().out


@pytest.mark.parametrize("missing", [["10.0.0.1"], ["10.0.0.1", "10.0.0.2"], ["10.0.0.2", "10.0.0.4"]])
def test_delete_goes_on_past_addresses_missing_from_the_set(controller, stored_peers, capsys, missing):
    for address in missing:
        run("ipset", "del", "peers", address)

    assert controller.delete_peer(AddPeer(token=T1), None) is None

    # Each line names the dropped record's whole address list.
    owner = {address: r["ips"] for r in stored_peers if r["token"] == T1 for address in r["ips"]}
    assert [line for line in capsys.readouterr().out.splitlines() if line.startswith("Erro")] == [
        f"Erro ao remover o IP {owner[address]}: "
        f"Command '['ipset', 'del', 'peers', '{address}']' returned non-zero exit status 1."
        for address in missing]
    assert members("peers") == ["10.0.0.3"]
    assert PEERS.read_text() == json.dumps([stored_peers[1]])


def test_a_removal_that_fails_keeps_the_record_until_a_retry_finishes_it(controller, stored_peers, tools, capsys):
    tools.fail(r"^ipset del peers 10\.0\.0\.2$")

    result = controller.delete_peer(AddPeer(token=T1), None)

    # The set still holds an address of the first peer: its record stays, and the delete
    # reports the removal's error; the other peer of the token is gone with its address.
    assert isinstance(result, subprocess.CalledProcessError)
    assert result.cmd == ["ipset", "del", "peers", "10.0.0.2"]
    assert "Erro ao remover o IP ['10.0.0.1', '10.0.0.2']: " in capsys.readouterr().out
    assert members("peers") == ["10.0.0.2", "10.0.0.3"]
    assert json.loads(PEERS.read_text()) == stored_peers[:2]
    assert tools.saves() == 1

    tools.recover()
    assert controller.delete_peer(AddPeer(token=T1), None) is None
    assert members("peers") == ["10.0.0.3"]
    assert json.loads(PEERS.read_text()) == [stored_peers[1]]


def test_delete_refuses_stored_texts_that_are_no_address(controller, peers_file, tools, capsys):
    peers_file([peer_record(T1, ["-exist", "10.0.0.1"])])
    run("ipset", "create", "peers", "hash:net")
    run("ipset", "add", "peers", "10.0.0.1")
    tools.clear()

    assert controller.delete_peer(AddPeer(token=T1), None) is None

    assert [argv for argv in tools.calls("ipset") if argv[1] == "del"] == [
        ["ipset", "del", "peers", "10.0.0.1"]]
    assert "Erro ao remover o IP ['-exist', '10.0.0.1']: '-exist' does not appear" in capsys.readouterr().out
    assert PEERS.read_text() == "[]"


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ("[{", json.JSONDecodeError),
    (json.dumps([{"token": T1, "host": "a.test"}]), KeyError),
    (json.dumps([peer_record(T1, []), {"ips": []}]), KeyError),
], ids=["missing-file", "broken-file", "record-without-ips", "record-without-token"])
def test_delete_that_fails_returns_the_error(controller, peers_file, tools, capsys, content, error):
    if content is None:
        PEERS.unlink()
    else:
        peers_file(content)

    result = controller.delete_peer(AddPeer(token=T1), None)

    assert isinstance(result, error)
    assert capsys.readouterr().out == f"{result}\n"
    assert tools.saves() == 0
    assert (PEERS.read_text() if PEERS.exists() else None) == content


def test_ipset_delete_peers_stops_at_the_first_failure(controller):
    run("ipset", "create", "peers", "hash:net")
    for address in ("10.0.0.1", "10.0.0.3"):
        run("ipset", "add", "peers", address)

    assert controller.ipset_delete_peers([]) is None
    with pytest.raises(subprocess.CalledProcessError) as failure:
        controller.ipset_delete_peers(["10.0.0.1", "10.0.0.2", "10.0.0.3"])

    assert failure.value.returncode != 0
    assert failure.value.cmd == ["ipset", "del", "peers", "10.0.0.2"]
    assert members("peers") == ["10.0.0.3"]


def test_ipset_delete_peers_refuses_a_text_that_is_no_address(controller, tools):
    run("ipset", "create", "peers", "hash:net")
    for address in ("10.0.0.1", "10.0.0.3"):
        run("ipset", "add", "peers", address)
    tools.clear()

    with pytest.raises(ValueError, match="localhost"):
        controller.ipset_delete_peers(["10.0.0.1", "localhost", "10.0.0.3"])

    assert tools.calls("ipset") == [["ipset", "del", "peers", "10.0.0.1"]]
    assert members("peers") == ["10.0.0.3"]


# ---------------------------------------------------------------------------------------
# Construction and the factory


def test_class_tree_and_operations():
    assert RegularPeersController.__bases__ == (BasePeersController,)
    assert operations(RegularPeersController, "__init__") == [
        "__init__", "get_peers", "add_peer_method", "addpeer", "delete_peer", "ipset_delete_peers", "one_peer"]
    assert PeersController.__bases__ == (object,)
    assert operations(PeersController, "__new__") == ["__new__"]


@pytest.mark.parametrize("chosen, mode", [
    (RegularPeersController, ORIGIN_MODE),
    (DistributionPeersController, ("distribution", "10.9.9.9")),
])
def test_every_change_builds_a_fresh_firewall_controller(monkeypatch, peers_file, chosen, mode):
    """Adding gets no loader, deleting the loader it is given; the factory is the one the
    grennet module offers when the operation runs."""
    real, built = fenx.controllers.grennet.CommonController, []

    def recording(*, mode, farnoth):
        built.append((mode, farnoth))
        return real(mode=mode, farnoth=farnoth)

    monkeypatch.setattr(fenx.controllers.grennet, "CommonController", recording)
    loader, deleting = object(), object()
    controller = chosen(mode, loader)
    controller.add_peer_method(peer(ips=["10.0.0.1", "10.0.0.2"]))
    token = json.loads(PEERS.read_text())[0]["token"]
    controller.delete_peer(AddPeer(token=token), deleting)
    PEERS.unlink()
    assert isinstance(controller.delete_peer(AddPeer(token=token), deleting), FileNotFoundError)

    assert built == [(mode, loader)] + [(mode, None)] * 3 + [(mode, deleting)] * 2
    assert all(built_mode is mode for built_mode, _ in built)

    def failing(**_):
        raise RuntimeError("no firewall controller")

    # Built before anything else: before the host is resolved.
    monkeypatch.setattr(fenx.controllers.grennet, "CommonController", failing)
    with pytest.raises(RuntimeError, match="no firewall controller"):
        controller.add_peer_method(peer(host="nowhere.peers.test", ips=[]))


@pytest.mark.parametrize("mode, chosen", [
    (("distribution", "10.9.9.9"), DistributionPeersController),
    ("distribution", DistributionPeersController),
    (("vod", ""), RegularPeersController),
    (("origin", "10.9.9.9"), RegularPeersController),
    (("edge", "10.9.9.9"), RegularPeersController),
    (("", ""), RegularPeersController),
    ("", RegularPeersController),
    ("Distribution", RegularPeersController),
    ("distribution ", RegularPeersController),
    (None, RegularPeersController),
])
def test_peers_controller_of_every_mode(mode, chosen):
    loader = object()
    built = PeersController(mode, loader)
    by_keyword = PeersController(mode=mode, farnoth=None)

    assert type(built) is chosen and type(by_keyword) is chosen
    assert built.mode is mode
    assert built is not PeersController(mode, loader)
    assert not hasattr(built, "farnoth")
    assert built.grennet.mode is mode


def test_peers_controller_hands_the_loader_to_the_firewall_controller():
    loader = object()
    built = PeersController(("origin", "10.9.9.9"), loader)
    assert built.grennet.farnoth is loader


@pytest.mark.parametrize("mode", [("distribution",), ("distribution", "10.9.9.9", "x"), ()])
def test_peers_controller_refuses_a_tuple_that_is_no_pair(mode):
    with pytest.raises(ValueError, match="values to unpack"):
        PeersController(mode, None)
