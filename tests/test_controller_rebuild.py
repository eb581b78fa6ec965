"""A rebuild of the live firewall that fails leaves it exactly as it was, in both modes and
both operations: content that the rebuild cannot read stops it before anything is
cleared, and a step that fails after the clear puts the rules, policies and sets back."""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from fenx.controllers.distribution import DistributionController
from fenx.controllers.regular import RegularController
from fenx.utils import FirewallUtils
from helpers import (
    ADMINS,
    ENGINE,
    IPSET_DISTRIBUTION_JSON,
    IPSET_JSON,
    firewall_state,
    input_rules,
    members,
    port_entry,
    port_rules,
    run,
    set_entry,
)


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


TOOLS = ("iptables", "iptables-save", "iptables-restore", "ipset")


@pytest.fixture(params=TOOLS)
def missing_tool(request, tmp_path, monkeypatch):
    """A search path with the shell and every tool a rebuild runs but one; returns the
    search path as it was."""
    original = os.environ["PATH"]
    directory = tmp_path / "bin"
    directory.mkdir()
    for tool in TOOLS + ("sh",):
        if tool != request.param:
            (directory / tool).symlink_to(shutil.which(tool))
    monkeypatch.setenv("PATH", str(directory))
    return original


def entries(*entries):
    return json.dumps({"list": [ADMINS, *entries]})


# What the template of a regular mode can hold that its rebuild cannot apply.
REGULAR = {
    "member-set-made-later": entries({"name": "all", "type": "list:set", "values": ["later"], "ssh": []},
                                     {"name": "later", "type": "hash:net", "values": [], "ssh": []}),
    "no-type": entries({"name": "peers", "values": ["10.5.0.1"], "ssh": []}),
    "empty-type": entries({"name": "peers", "type": "", "values": ["10.5.0.1"], "ssh": []}),
    "no-name": entries({"type": "hash:net", "values": [], "ssh": []}),
    "name-with-blank": entries({"name": "my peers", "type": "hash:net", "values": [], "ssh": []}),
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


def regular_rebuild_fails(operation, error):
    """A regular `load` returns its error, a `reset` raises it."""
    controller = RegularController(("origin", ""), None)
    if operation == "load":
        assert isinstance(controller.load(), error)
    else:
        with pytest.raises(error):
            controller.reset()


@pytest.mark.parametrize("operation", ["load", "reset"])
def test_a_dangling_link_at_the_ipset_list_file_is_no_missing_file(in_service, tmp_path, operation):
    """Only a path with nothing at all takes the empty template, which drops admin access."""
    IPSET_JSON.symlink_to(tmp_path / "gone.json")
    regular_rebuild_fails(operation, FileNotFoundError)
    assert firewall_state() == in_service


@pytest.mark.parametrize("failure, line", [
    (subprocess.CalledProcessError(1, ["ipset", "restore"]), "[ERRO] Falha ao carregar: "),
    (ValueError("injected failure"), "[ERRO] Erro inesperado: "),
], ids=["process-error", "other-error"])
def test_a_load_that_fails_after_the_rebuild_changes_nothing(in_service, capsys, monkeypatch, failure, line):
    """The vod step comes after the template is in place: its failure undoes the rebuild."""
    IPSET_JSON.write_text(entries())
    ENGINE.write_text("mode: origin\norigin: \nvod: 192.0.2.20\nname: a\nport: 1\nid: 2\n")

    def create_ipset(name, type, addresses):
        raise failure
    monkeypatch.setattr(FirewallUtils, "create_ipset", staticmethod(create_ipset))

    result = RegularController(("origin", ""), None).load()

    assert result is failure
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "[INFO] Regras padrão para origin aplicadas"
    assert lines[-1] == f"{line}{result}"
    assert firewall_state() == in_service
    # The vod address went into the file before its set failed: the file is as it was.
    assert IPSET_JSON.read_text() == entries()


@pytest.mark.parametrize("operation", ["load", "reset"])
def test_a_regular_rebuild_without_a_tool_changes_nothing(in_service, missing_tool, operation):
    IPSET_JSON.write_text(entries())
    regular_rebuild_fails(operation, FileNotFoundError)
    os.environ["PATH"] = missing_tool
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


def test_a_dangling_link_at_the_distribution_file_stops_the_rebuild(in_service, tmp_path, capsys):
    IPSET_DISTRIBUTION_JSON.symlink_to(tmp_path / "gone.json")

    assert DistributionController(("distribution", ""), None).reset() is None

    [line] = capsys.readouterr().out.splitlines()
    assert line.startswith("Erro ao carregar ipset-distribution: ")
    assert firewall_state() == in_service


def test_a_distribution_rebuild_without_a_tool_changes_nothing(in_service, missing_tool):
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps({"list": [ADMINS]}))

    with pytest.raises(FileNotFoundError):
        DistributionController(("distribution", ""), None).reset()

    os.environ["PATH"] = missing_tool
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


# Values a list file may already hold that ipset refuses or would take for something else.
REFUSED = {
    "prefix-0": "1.2.3.4/0",
    "everything": "0.0.0.0/0",
    "netmask": "10.0.0.0/255.0.0.0",
    "host-name": "peer.invalid",
    "octet-over-255": "10.9.9.300",
    "ipv6": "fd00::1",
    "line-break": "10.5.0.1\n-A INPUT",
    "over-128-KiB": "1" * (128 * 1024 + 1),
}

# The rebuilds, each with its list file, from a firewall just booted.
REBUILDS = {
    "load": (IPSET_JSON, lambda: RegularController(("origin", ""), None).load()),
    "reset": (IPSET_JSON, lambda: RegularController(("origin", ""), None).reset()),
    "distribution": (IPSET_DISTRIBUTION_JSON,
                     lambda: DistributionController(("distribution", ""), None).reset()),
}


@pytest.mark.parametrize("rebuild", REBUILDS.values(), ids=REBUILDS.keys())
@pytest.mark.parametrize("value", REFUSED.values(), ids=REFUSED.keys())
def test_a_rebuild_after_a_restart_leaves_out_what_ipset_refuses(capsys, rebuild, value):
    """Empty tables and open policies, as after a boot: a stored value the set refuses is
    left out with a line naming it, and everything else closes the appliance."""
    path, run_rebuild = rebuild
    path.write_text(json.dumps({"list": [
        ADMINS, set_entry("peers", ["10.5.0.1", value, "10.5.0.2/32"], [port_entry(8080)])]}))

    assert run_rebuild() is None

    assert f"[WARN] Valor ignorado em {path}, conjunto 'peers': {value!r}" in capsys.readouterr().out.splitlines()
    assert input_rules()[0] == "-P INPUT DROP"
    assert run("iptables", "-S", "FORWARD").stdout.splitlines() == ["-P FORWARD DROP"]
    assert (len(port_rules("admins")), len(port_rules("peers"))) == (1, 1)
    assert (members("admins"), members("peers")) == (["10.1.0.0/16"], ["10.5.0.1", "10.5.0.2"])


def test_a_rebuild_keeps_only_the_members_the_file_has(capsys):
    """A network taken out of the file leaves the set at the next rebuild."""
    IPSET_JSON.write_text(json.dumps({"list": [set_entry("admins", ["10.1.0.0/16", "10.3.0.0/16"],
                                                         [port_entry(22)])]}))
    controller = RegularController(("origin", ""), None)
    assert controller.load() is None
    assert members("admins") == ["10.1.0.0/16", "10.3.0.0/16"]

    IPSET_JSON.write_text(entries())
    for rebuild in (controller.load, controller.reset):
        assert rebuild() is None
        assert members("admins") == ["10.1.0.0/16"]
        assert run("ipset", "list", "-n").stdout.split() == ["admins"]


def test_a_clear_that_did_not_clear_fails_the_rebuild(in_service, monkeypatch, capsys):
    IPSET_JSON.write_text(entries())
    monkeypatch.setattr(FirewallUtils, "clear", staticmethod(lambda: False))

    error = RegularController(("origin", ""), None).load()

    assert isinstance(error, RuntimeError)
    assert capsys.readouterr().out.splitlines()[-1] == f"[ERRO] Erro inesperado: {error}"
    assert firewall_state() == in_service
    with pytest.raises(RuntimeError):
        RegularController(("origin", ""), None).reset()
    assert firewall_state() == in_service


@pytest.fixture
def booted():
    """A firewall as a boot leaves it: empty tables, open policies."""
    return firewall_state()


# iptables-restore failing: every call, or the rollback's after the sets failed.
FAILING_RESTORES = {
    "every-restore": [r"^iptables-restore"],
    "rollback-after-a-failed-step": [r"^ipset -exist restore", r"^iptables-restore -c"],
}


@pytest.mark.parametrize("start", ["in_service", "booted"])
@pytest.mark.parametrize("patterns", FAILING_RESTORES.values(), ids=FAILING_RESTORES.keys())
def test_a_rebuild_whose_rollback_fails_leaves_the_appliance_closed(request, shims, capsys, start, patterns):
    request.getfixturevalue(start)
    IPSET_JSON.write_text(entries())
    shims.wrap("iptables-restore", "ipset")
    for pattern in patterns:
        shims.fail(pattern)

    error = RegularController(("origin", ""), None).load()

    assert isinstance(error, Exception)
    assert any(line.startswith("[ERRO] Falha ao restaurar o firewall: ") and
               line.endswith("; políticas INPUT e FORWARD em DROP")
               for line in capsys.readouterr().out.splitlines())
    assert run("iptables", "-S").stdout.splitlines()[:2] == ["-P INPUT DROP", "-P FORWARD DROP"]


def test_a_distribution_reset_killed_half_way_leaves_the_appliance_closed(shims, tmp_path):
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps({"list": [
        ADMINS, set_entry("peers", ["10.5.0.1", "10.5.0.2"], [port_entry(8080)])]}))
    shims.wrap("ipset")
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)
    shims.hold(r"^ipset add peers 10\.5\.0\.2 ", fifo)
    held = Path(f"{fifo}.pid")
    script = ("from fenx.controllers.distribution import DistributionController\n"
              "DistributionController(('distribution', ''), None).reset()\n")
    reset = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not held.exists() and reset.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert held.exists(), "the reset never reached the held command"
    finally:
        reset.kill()
        reset.wait()
    # The held command goes on without running the tool, its caller gone.
    with open(fifo, "w"):
        pass

    assert input_rules()[0] == "-P INPUT DROP"
    assert run("iptables", "-S", "FORWARD").stdout.splitlines() == ["-P FORWARD DROP"]
    assert "-A INPUT -i lo -j ACCEPT" in input_rules()
