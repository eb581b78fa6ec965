"""A rebuild of the live firewall that fails leaves it exactly as it was, in both modes and
both operations: content that the rebuild cannot read stops it before anything is
cleared, and a step that fails after the clear puts the rules, policies and sets back."""
import json
import os
import shutil
import subprocess

import pytest

from fenx.controllers.distribution import DistributionController
from fenx.controllers.regular import RegularController
from helpers import ADMINS, ENGINE, IPSET_DISTRIBUTION_JSON, IPSET_JSON, firewall_state, port_entry, run


@pytest.fixture
def in_service():
    """A firewall in service: policies closed, rules in filter, nat and mangle, sets with
    members (one of them a list:set), and the state as the tools print it."""
    for argv in (["-A", "INPUT", "-i", "lo", "-j", "ACCEPT"],
                 ["-A", "INPUT", "-s", "10.6.6.6", "-m", "comment", "--comment", "fenx-user", "-j", "ACCEPT"],
                 ["-P", "INPUT", "DROP"], ["-P", "FORWARD", "DROP"],
                 ["-t", "nat", "-A", "POSTROUTING", "-o", "lo", "-j", "ACCEPT"],
                 ["-t", "mangle", "-A", "PREROUTING", "-j", "ACCEPT"]):
        run("iptables", *argv)
    for argv in (["create", "admins", "hash:net"], ["add", "admins", "10.99.0.0/16"],
                 ["create", "peers", "hash:net"], ["add", "peers", "10.5.0.1"],
                 ["create", "group", "list:set"], ["add", "group", "peers"]):
        run("ipset", *argv)
    run("iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "admins", "src",
        "--dport", "22", "-j", "ACCEPT")
    return firewall_state()


@pytest.fixture
def no_ipset(tmp_path, monkeypatch):
    """A search path with the iptables tools and the shell, and no ipset; returns the
    search path as it was."""
    original = os.environ["PATH"]
    directory = tmp_path / "bin"
    directory.mkdir()
    for tool in ("iptables", "iptables-save", "iptables-restore", "sh"):
        (directory / tool).symlink_to(shutil.which(tool))
    monkeypatch.setenv("PATH", str(directory))
    return original


def entries(*entries):
    return json.dumps({"list": [ADMINS, *entries]})


# What the template of a regular mode can hold that its rebuild cannot apply.
REGULAR = {
    "ipv6-member": entries({"name": "peers", "type": "hash:net", "values": ["10.5.0.1", "fd00::1"], "ssh": []}),
    "host-name-member": entries({"name": "peers", "type": "hash:net", "values": ["peer.invalid"], "ssh": []}),
    "bad-member": entries({"name": "peers", "type": "hash:net", "values": ["10.5.0.300"], "ssh": []}),
    "member-set-made-later": entries({"name": "all", "type": "list:set", "values": ["later"], "ssh": []},
                                     {"name": "later", "type": "hash:net", "values": [], "ssh": []}),
    "no-type": entries({"name": "peers", "values": ["10.5.0.1"], "ssh": []}),
    "empty-type": entries({"name": "peers", "type": "", "values": ["10.5.0.1"], "ssh": []}),
    "no-name": entries({"type": "hash:net", "values": [], "ssh": []}),
    "name-with-blank": entries({"name": "my peers", "type": "hash:net", "values": [], "ssh": []}),
    "member-with-line-break": entries({"name": "peers", "type": "hash:net", "values": ["10.5.0.1\n-A INPUT"]}),
    "values-as-text": entries({"name": "peers", "type": "hash:net", "values": "10.5.0.1", "ssh": []}),
    "ssh-as-object": entries({"name": "peers", "type": "hash:net", "values": [], "ssh": port_entry(22)}),
    "entry-as-text": entries("peers"),
    "port-without-protocol": entries({"name": "peers", "type": "hash:net", "values": [],
                                      "ssh": [{"dstport": 22, "target": "ACCEPT"}]}),
    "protocol-as-number": entries({"name": "peers", "type": "hash:net", "values": [],
                                   "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": 6}]}),
    "port-as-list": entries({"name": "peers", "type": "hash:net", "values": [],
                             "ssh": [{"dstport": [22], "target": "ACCEPT", "protocol": "tcp"}]}),
    "unknown-target": entries({"name": "peers", "type": "hash:net", "values": [],
                               "ssh": [{"dstport": 22, "target": "NO-SUCH-TARGET", "protocol": "tcp"}]}),
    "truncated-file": entries()[:40],
    "not-a-list-file": "[]",
    "no-list-key": '{"sets": []}',
}


@pytest.mark.parametrize("operation", ["load", "reset"])
@pytest.mark.parametrize("content", REGULAR.values(), ids=REGULAR.keys())
def test_a_regular_rebuild_that_fails_changes_nothing(in_service, capsys, operation, content):
    IPSET_JSON.write_text(content)
    controller = RegularController(("origin", ""), None)

    if operation == "load":
        error = controller.load()
        assert isinstance(error, Exception)
        assert capsys.readouterr().out.splitlines()[-1].startswith("[ERRO] ")
    else:
        # Each broken file fails with the error its own reading raises.
        with pytest.raises(Exception):  # noqa: B017
            controller.reset()

    assert firewall_state() == in_service


@pytest.mark.parametrize("vod, error, line", [
    ("192.0.2.300", subprocess.CalledProcessError, "[ERRO] Falha ao carregar: "),
    # A line end that reading the engine file leaves in the value (a CRLF file, say).
    ("192.0.2.20\x0b", ValueError, "[ERRO] Erro inesperado: "),
], ids=["address-the-set-refuses", "control-character"])
def test_a_load_that_fails_after_the_rebuild_changes_nothing(in_service, capsys, vod, error, line):
    """The vod step comes after the template is in place: its failure undoes the rebuild."""
    IPSET_JSON.write_text(entries())
    ENGINE.write_text(f"mode: origin\norigin: \nvod: {vod}\nname: a\nport: 1\nid: 2\n")

    result = RegularController(("origin", ""), None).load()

    assert isinstance(result, error)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "[INFO] Regras padrão para origin aplicadas"
    assert lines[-1] == f"{line}{result}"
    assert firewall_state() == in_service


@pytest.mark.parametrize("operation", ["load", "reset"])
def test_a_regular_rebuild_without_ipset_changes_nothing(in_service, no_ipset, operation):
    IPSET_JSON.write_text(entries())
    controller = RegularController(("origin", ""), None)

    if operation == "load":
        assert isinstance(controller.load(), FileNotFoundError)
    else:
        with pytest.raises(FileNotFoundError):
            controller.reset()

    os.environ["PATH"] = no_ipset
    assert firewall_state() == in_service


def test_a_rebuild_that_works_after_one_that_failed(in_service):
    IPSET_JSON.write_text(REGULAR["unknown-target"])
    with pytest.raises(subprocess.CalledProcessError):
        RegularController(("origin", ""), None).reset()

    IPSET_JSON.write_text(entries())
    RegularController(("origin", ""), None).reset()

    rules, sets = firewall_state()
    assert "-A INPUT -p tcp -m set --match-set admins src -m tcp --dport 22 -m comment --comment fenx-default " \
           "-j ACCEPT" in rules
    assert ":INPUT DROP [0:0]" in rules
    assert "add admins 10.1.0.0/16" in sets


# The distribution file, and what its rebuild does with it: None when the rebuild returns,
# else the error it raises.
DISTRIBUTION = {
    "broken-json": ("{not json", None),
    "truncated-file": (json.dumps({"list": [ADMINS]})[:40], None),
    "values-as-text": (json.dumps({"list": [{"name": "peers", "type": "hash:net", "values": "10.5.0.1"}]}),
                       TypeError),
    "member-over-128-KiB": (json.dumps({"list": [ADMINS, {"name": "peers", "type": "hash:net",
                                                           "values": ["10.5.0.2", "1" * (128 * 1024 + 1)]}]}),
                            OSError),
    "member-with-control-character": (json.dumps({"list": [{"name": "peers", "type": "hash:net",
                                                            "values": ["10.5.0.1\r"]}]}), ValueError),
    "ssh-as-object": (json.dumps({"list": [{"name": "peers", "type": "hash:net", "ssh": port_entry(22)}]}),
                      TypeError),
}


@pytest.mark.parametrize("content, error", DISTRIBUTION.values(), ids=DISTRIBUTION.keys())
def test_a_distribution_rebuild_that_fails_changes_nothing(in_service, capsys, content, error):
    IPSET_DISTRIBUTION_JSON.write_text(content)
    controller = DistributionController(("distribution", ""), None)

    if error is None:
        assert controller.reset() is None
        # The file's own error line, and nothing after it: the rebuild did not start.
        [line] = capsys.readouterr().out.splitlines()
        assert line.startswith("Erro ao carregar ipset-distribution: ")
    else:
        with pytest.raises(error):
            controller.reset()

    assert firewall_state() == in_service


def test_a_distribution_rebuild_without_ipset_changes_nothing(in_service, no_ipset):
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps({"list": [ADMINS]}))

    with pytest.raises(FileNotFoundError):
        DistributionController(("distribution", ""), None).reset()

    os.environ["PATH"] = no_ipset
    assert firewall_state() == in_service


@pytest.mark.parametrize("entry", [
    {"name": "peers", "values": ["10.5.0.1"]},
    {"name": "peers", "type": "", "values": ["10.5.0.1"]},
], ids=["no-type", "empty-type"])
def test_the_inherited_load_of_a_distribution_file_it_cannot_apply(in_service, capsys, entry):
    """The distribution rebuild takes these entries; the template rebuild of load does not."""
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps({"list": [ADMINS, entry]}))

    assert isinstance(DistributionController(("distribution", ""), None).load(), Exception)

    assert capsys.readouterr().out.splitlines()[-1].startswith("[ERRO] Erro inesperado: ")
    assert firewall_state() == in_service
