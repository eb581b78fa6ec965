"""Peering partners of a distribution appliance: their addresses in set "origin-peers",
saved through the save script, and the overwrite of set "central-peers"."""
import json
import subprocess

import pytest

import fenx.controllers.ostrilane
from fenx.controllers.distribution import DistributionController, DistributionPeersController
from fenx.controllers.regular import RegularPeersController
from fenx.models.hastrel import AddPeer
from helpers import (
    PEERS,
    SAVE_SCRIPT,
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

MODES = [("distribution", "10.9.9.9"), "distribution"]


@pytest.fixture
def saves(tmp_path):
    """The save script the distribution controller runs; returns how often it ran."""
    log = tmp_path / "saves.log"
    script = SAVE_SCRIPT
    script.parent.mkdir(parents=True)
    script.write_text(f"echo saved >> {log}\n")
    return lambda: len(log.read_text().splitlines()) if log.exists() else 0


@pytest.fixture
def peers_file():
    PEERS.write_text("[]")


@pytest.fixture(params=MODES, ids=["mode-pair", "bare-name"])
def controller(request):
    return DistributionPeersController(request.param, None)


def test_construction_keeps_the_mode_and_builds_the_distribution_firewall(controller):
    assert type(controller.grennet) is DistributionController
    assert controller.grennet.mode is controller.mode
    assert controller.grennet.edge_peer_loader is None
    assert isinstance(controller, RegularPeersController)
    assert operations(DistributionPeersController, "__init__") == [
        "__init__", "add_peer_method", "addpeer", "delete_peer", "ipset_delete_peers", "update_central_peers",
        "_safe_append"]


def test_new_peer_goes_to_origin_peers_and_the_save_script(controller, peers_file, saves, shims, capsys):
    shims.wrap("ipset", "iptables")

    result = controller.add_peer_method(peer(ips=["10.0.0.1", "10.0.0.2"], port="8080"))

    ipset_runs, iptables_runs = shims.calls("ipset"), shims.calls("iptables")
    assert result is None
    stored = json.loads(PEERS.read_text())
    assert [(r["host"], r["ips"], r["port"]) for r in stored] == [("peer.test", ["10.0.0.1", "10.0.0.2"], 8080)]
    assert members("origin-peers") == ["10.0.0.1", "10.0.0.2"]
    assert members("peers") is None
    assert port_rules("origin-peers") == [port_rule("origin-peers", 8080)]
    assert ipset_runs == set_commands("origin-peers", "10.0.0.1", "10.0.0.2")
    assert [argv for argv in iptables_runs if argv[1] == "-A"] == [rule_command("origin-peers", "8080")]
    assert saves() == 1
    assert capsys.readouterr().out == ""


def test_known_host_reapplies_without_saving(controller, peers_file, saves, capsys):
    request = peer(ips=["10.0.0.1", "10.0.0.2"], port="0022")
    controller.add_peer_method(request)
    stored = PEERS.read_text()

    assert controller.add_peer_method(request) == "Este host já foi adicionado."

    assert PEERS.read_text() == stored
    assert saves() == 1
    # Both addresses are in the set already: re-applying them refuses nothing.
    assert refusals(capsys.readouterr().out) == []
    assert port_rules("origin-peers") == [port_rule("origin-peers", 22)]


def test_a_host_with_an_ipv6_address(controller, peers_file, saves, hosts, capsys):
    hosts({"dual.peers.test": ["10.1.0.2", "fd00::2"]})

    controller.add_peer_method(peer(host="dual.peers.test", ips=[]))

    assert json.loads(PEERS.read_text())[0]["ips"] == ["10.1.0.2"]
    assert members("origin-peers") == ["10.1.0.2"]
    assert refusals(capsys.readouterr().out) == [
        "Não foi possível adicionar o host fd00::2 ao ipset origin-peers."]


def test_a_failing_save_script_is_not_reported(controller, peers_file, capsys):
    script = SAVE_SCRIPT
    script.parent.mkdir(parents=True)
    script.write_text("exit 3\n")

    assert controller.add_peer_method(peer()) is None

    assert len(json.loads(PEERS.read_text())) == 1
    assert members("origin-peers") == ["10.0.0.1"]
    assert capsys.readouterr().out == ""


def test_a_set_that_cannot_be_created(controller, shims, capsys):
    run("ipset", "create", "origin-peers", "hash:ip")
    shims.wrap("ipset")

    assert controller.addpeer(peer(), "10.0.0.1") is None

    assert [argv for argv in shims.calls("ipset") if argv[1] == "-A"] == []
    assert capsys.readouterr().out == "Não foi possível criar o ipset origin-peers.\n"
    assert port_rules("origin-peers") == [port_rule("origin-peers", 22)]


@pytest.fixture
def stored_peers():
    records = [peer_record("1" * 40, ["10.0.0.1", "10.0.0.2"], host="a.test"),
               peer_record("2" * 40, ["10.0.0.3"], host="b.test")]
    PEERS.write_text(json.dumps(records))
    for set_name in ("origin-peers", "peers"):
        make_set(set_name, "10.0.0.1", "10.0.0.2", "10.0.0.3")
    return records


def test_delete_leaves_set_peers_alone(controller, stored_peers, saves, capsys):
    run("ipset", "del", "origin-peers", "10.0.0.1")

    assert controller.delete_peer(AddPeer(token="1" * 40), None) is None

    assert PEERS.read_text() == json.dumps(stored_peers[1:])
    assert members("origin-peers") == ["10.0.0.3"]
    assert members("peers") == ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
    assert saves() == 1
    assert capsys.readouterr().out == (
        "Erro ao remover o IP ['10.0.0.1', '10.0.0.2']: "
        "Command '['ipset', 'del', 'origin-peers', '10.0.0.1']' returned non-zero exit status 1.\n")


def test_delete_of_no_record_still_saves(controller, stored_peers, saves, shims):
    shims.wrap("ipset")

    assert controller.delete_peer(AddPeer(token="9" * 40), None) is None

    assert PEERS.read_text() == json.dumps(stored_peers)
    assert shims.calls("ipset") == []
    assert saves() == 1


def test_ipset_delete_peers_on_origin_peers(controller, stored_peers):
    assert controller.ipset_delete_peers([]) is None
    with pytest.raises(subprocess.CalledProcessError) as failure:
        controller.ipset_delete_peers(["10.0.0.1", "10.0.0.9", "10.0.0.3"])

    assert failure.value.cmd == ["ipset", "del", "origin-peers", "10.0.0.9"]
    assert members("origin-peers") == ["10.0.0.2", "10.0.0.3"]


# ---------------------------------------------------------------------------------------
# Set "central-peers"

# As the client fetcher builds it.
CENTRAL = DistributionPeersController(mode="distribution", farnoth=None)


def test_update_central_peers_is_documented():
    assert DistributionPeersController.update_central_peers.__doc__ == (
        "Sobrescreve o ipset 'central-peers' com os IPs fornecidos.\n"
        "- Garante que o conjunto existe\n"
        "- Limpa entradas antigas\n"
        "- Adiciona cada IP fornecido\n"
        "Retorna dict com status e erros (se houver).")


@pytest.mark.parametrize("ips", [[], None])
def test_nothing_to_put_in_is_skipped(shims, ips):
    shims.wrap("ipset")

    assert CENTRAL.update_central_peers(ips) == {"status": "skipped", "reason": "lista vazia"}
    assert shims.calls() == []


@pytest.fixture
def central():
    make_set("central-peers", "10.3.0.9")


@pytest.mark.parametrize("mode", MODES, ids=["mode-pair", "bare-name"])
def test_update_replaces_the_members_and_counts_duplicates(central, mode):
    result = DistributionPeersController(mode, None).update_central_peers(["10.3.0.1", "10.3.0.2", "10.3.0.1"])

    assert result == {"status": "success", "added": 3}
    assert members("central-peers") == ["10.3.0.1", "10.3.0.2"]


def test_update_creates_the_set():
    assert CENTRAL.update_central_peers(["10.3.0.1"]) == {"status": "success", "added": 1}
    assert members("central-peers") == ["10.3.0.1"]


@pytest.mark.parametrize("ips, failed, kept", [
    (["10.3.0.1", "bogus", "10.3.0.3"], ["bogus"], ["10.3.0.1", "10.3.0.3"]),
    (["bogus", "10.3.0.0/33"], ["bogus", "10.3.0.0/33"], []),
    # ipset itself would take a name (resolving it) and read "-..." as an option.
    (["localhost", "-exist", "1.2.3.4/0", "10.3.0.0/255.255.255.0", "10.3.0.5/32"],
     ["localhost", "-exist", "1.2.3.4/0", "10.3.0.0/255.255.255.0"], ["10.3.0.5"]),
])
def test_update_reports_the_addresses_that_failed(central, ips, failed, kept):
    result = CENTRAL.update_central_peers(ips)

    assert result["status"] == "partial" and list(result) == ["status", "errors"]
    assert [entry.split(": ", 1)[0] for entry in result["errors"]] == failed
    assert all(entry.split(": ", 1)[1] for entry in result["errors"])
    assert members("central-peers") == kept


def test_update_goes_through_the_rules_controller_of_the_mode(monkeypatch, shims):
    """Set first, then the flush, then one append per address; a failed append becomes
    the address and the error's own text."""
    shims.wrap("ipset")
    seen = []

    class Rules:
        def __init__(self, mode):
            seen.append(("built", mode))

        def createSet(self, item):
            assert shims.calls() == []
            seen.append(("create", type(item).__name__, item.name, item.typevar))

        def appendSet(self, item):
            assert shims.calls() == [["ipset", "flush", "central-peers"]]
            seen.append(("append", type(item).__name__, item.name, item.ip))
            if item.ip == "10.3.0.2":
                raise RuntimeError("no room")

    monkeypatch.setattr(fenx.controllers.ostrilane, "RulesController", lambda **kwargs: Rules(**kwargs))

    result = CENTRAL.update_central_peers(["10.3.0.1", "10.3.0.2", "10.3.0.3"])

    assert result == {"status": "partial", "errors": ["10.3.0.2: no room"]}
    assert seen == [("built", "distribution"), ("create", "CreateSet", "central-peers", "hash:net")] + [
        ("append", "AppendSet", "central-peers", ip) for ip in ("10.3.0.1", "10.3.0.2", "10.3.0.3")]


def test_a_set_that_cannot_be_made_is_left_as_it_was(shims):
    run("ipset", "create", "central-peers", "hash:ip")
    run("ipset", "add", "central-peers", "10.3.0.9")
    shims.wrap("ipset")

    # Whatever the failing tool's error is, it reaches the caller.
    with pytest.raises(Exception):  # noqa: B017
        CENTRAL.update_central_peers(["10.3.0.1"])

    assert [argv for argv in shims.calls("ipset") if argv[1] == "flush"] == []
    assert members("central-peers") == ["10.3.0.9"]


def test_safe_append_turns_a_failure_into_a_value():
    class Rules:
        def __init__(self, error=None):
            self.error, self.seen = error, []

        def appendSet(self, item):
            self.seen.append((item.name, item.ip))
            if self.error:
                raise self.error

    good, bad = Rules(), Rules(OSError("no room"))

    assert DistributionPeersController._safe_append(good, "10.3.0.1") == []
    assert DistributionPeersController._safe_append(bad, "10.3.0.1") == [bad.error]
    assert good.seen == [("central-peers", "10.3.0.1")]
