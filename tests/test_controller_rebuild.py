"""A rebuild of the live firewall that fails leaves it exactly as it was, in both modes and
both operations: content that the rebuild cannot read stops it before anything is
cleared, and a step that fails after the clear puts the rules, policies and sets back.
Only an open firewall (a boot) is not put back: it ends closed, with the admin port rules
of the list file, and the failure line says so; so does a boot load that cannot take the
firewall lock."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import fenx
from fenx.controllers.distribution import DistributionController
from fenx.controllers.regular import RegularController
from fenx.utils import FirewallUtils, morvane
from helpers import (
    ADMINS,
    ENGINE,
    IPSET_DISTRIBUTION_JSON,
    IPSET_JSON,
    Holder,
    firewall_state,
    input_rules,
    make_set,
    members,
    port_entry,
    port_rule,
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


@pytest.mark.parametrize("patterns", FAILING_RESTORES.values(), ids=FAILING_RESTORES.keys())
def test_a_rebuild_whose_rollback_fails_leaves_the_appliance_closed(in_service, shims, capsys, patterns):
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


# From a boot ---------------------------------------------------------------------------

# Chain INPUT of a closed appliance before the port rules of its list file.
CLOSED = ["-P INPUT DROP", "-A INPUT -i lo -j ACCEPT",
          "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"]
ADMIN_RULE = "-A INPUT -p tcp -m set --match-set admins src -m tcp --dport 22 -m comment --comment fenx-default " \
             "-j ACCEPT"
CLOSED_NOTE = "; o firewall ficou fechado (INPUT e FORWARD em DROP)"


def distribution_reset():
    """The distribution reset's error, and the start of its failure line."""
    with pytest.raises(Exception) as raised:  # noqa: B017
        DistributionController(("distribution", ""), None).reset()
    return raised.value, "[ERRO] Falha ao reiniciar as regras: "


def regular_load():
    """The regular load's error, and the start of its failure line."""
    return RegularController(("origin", ""), None).load(), "[ERRO] Falha ao carregar: "


def regular_reset():
    """The regular reset's error, and the start of its failure line."""
    with pytest.raises(Exception) as raised:  # noqa: B017
        RegularController(("origin", ""), None).reset()
    return raised.value, "[ERRO] Falha ao reiniciar as regras: "


DISTRIBUTION_FILE = {"list": [ADMINS, {"name": "public", "type": "hash:net", "values": ["10.52.0.0/16"],
                                       "ssh": [port_entry(8443)]}]}
DISTRIBUTION_KEPT = [port_rule("admins", 22),
                     "-A INPUT -p tcp -m tcp --dport 8443 -m comment --comment fenx -j ACCEPT"]

REFUSED_RULE_FILE = {"list": [ADMINS, set_entry("peers", ["10.5.0.1"], [
    {"dstport": 8080, "target": "NO-SUCH-TARGET", "protocol": "tcp"}])]}

# Rebuilds that fail after the clear: the list file and its content, the command made to
# fail, the rebuild, its error, and the port rules a closed appliance keeps.
FAILED_REBUILDS = {
    "distribution-base-rule": (IPSET_DISTRIBUTION_JSON, DISTRIBUTION_FILE, r"^iptables -A INPUT -i lo -j ACCEPT$",
                               distribution_reset, subprocess.CalledProcessError, DISTRIBUTION_KEPT),
    "distribution-policy-command": (IPSET_DISTRIBUTION_JSON, DISTRIBUTION_FILE,
                                    r"^iptables -A INPUT -p tcp --tcp-flags ALL ALL", distribution_reset,
                                    RuntimeError, DISTRIBUTION_KEPT),
    # The kernel refuses the whole table for the one rule it cannot take, and the closed
    # table for the same rule: that one is left out.
    "regular-rules-restore": (IPSET_JSON, REFUSED_RULE_FILE, None, regular_load, subprocess.CalledProcessError,
                              [ADMIN_RULE]),
    "regular-reset-rules-restore": (IPSET_JSON, REFUSED_RULE_FILE, None, regular_reset,
                                    subprocess.CalledProcessError, [ADMIN_RULE]),
}


@pytest.mark.parametrize("start", ["booted", "in_service"])
@pytest.mark.parametrize("path, content, pattern, rebuild, error, kept", FAILED_REBUILDS.values(),
                         ids=FAILED_REBUILDS.keys())
def test_a_rebuild_that_fails_closes_a_booted_firewall_and_puts_back_one_in_service(
        request, shims, capsys, start, path, content, pattern, rebuild, error, kept):
    before = request.getfixturevalue(start)
    path.write_text(json.dumps(content))
    shims.wrap("iptables")
    if pattern is not None:
        shims.fail(pattern)

    failure, line = rebuild()

    assert isinstance(failure, error)
    lines = capsys.readouterr().out.splitlines()
    if start == "in_service":
        assert firewall_state() == before
        assert not [line for line in lines if CLOSED_NOTE in line]
        return
    assert lines[-1] == f"{line}{failure}{CLOSED_NOTE}"
    assert input_rules() == CLOSED + kept
    assert run("iptables", "-S", "FORWARD").stdout.splitlines() == ["-P FORWARD DROP"]
    assert members("admins") == ["10.1.0.0/16"]
    if "NO-SUCH-TARGET" in path.read_text():
        assert any(line.startswith("[ERRO] Comando recusado ao fechar o firewall: 'iptables -A INPUT ")
                   and "NO-SUCH-TARGET" in line for line in lines)


class EdgeLoader:
    """Stands in for the edge and peer loader: it fills the set "edges"."""

    def farnoth(self, mode):
        make_set("edges", "10.1.2.3")


def test_an_open_firewall_with_rules_and_sets_is_closed_and_the_rest_put_back(shims, capsys):
    """Policies ACCEPT are an open firewall whatever else it holds: the nat and mangle rules
    and the sets come back, the sets of the file keep what they held and get its members,
    and a set the rebuild made that the closed table does not use goes."""
    run("iptables", "-A", "INPUT", "-s", "10.6.6.6", "-j", "DROP")
    run("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "lo", "-j", "ACCEPT")
    run("iptables", "-t", "mangle", "-A", "PREROUTING", "-j", "ACCEPT")
    make_set("admins", "10.99.0.0/16")
    before = {table: run("iptables", "-t", table, "-S").stdout for table in ("nat", "mangle")}
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps(DISTRIBUTION_FILE))
    shims.wrap("iptables")
    shims.fail(r"^iptables -A INPUT -p tcp --tcp-flags ALL ALL")

    with pytest.raises(RuntimeError):
        DistributionController(("distribution", ""), EdgeLoader()).reset()

    assert capsys.readouterr().out.splitlines()[-1].endswith(CLOSED_NOTE)
    assert input_rules() == CLOSED + DISTRIBUTION_KEPT
    assert {table: run("iptables", "-t", table, "-S").stdout for table in ("nat", "mangle")} == before
    assert members("admins") == ["10.1.0.0/16", "10.99.0.0/16"]
    assert run("ipset", "list", "-n").stdout.split() == ["admins"]


# A close that cannot rely on the restore tools: what fails, the start of the load's line,
# the end of it, and the policy INPUT ends with.
REFUSED_CLOSES = {
    "every-restore": ([r"^iptables-restore"], "Erro inesperado", CLOSED_NOTE, "-P INPUT DROP"),
    "sets-restore-and-rollback": ([r"^ipset -exist restore", r"^iptables-restore -c"], "Falha ao carregar",
                                  CLOSED_NOTE, "-P INPUT DROP"),
    "input-policy-too": ([r"^iptables-restore", r"^iptables -t filter -P INPUT DROP$"], "Erro inesperado",
                         "; as políticas INPUT e FORWARD não puderam ser fechadas", "-P INPUT ACCEPT"),
}


@pytest.mark.parametrize("patterns, kind, note, policy", REFUSED_CLOSES.values(), ids=REFUSED_CLOSES.keys())
def test_a_close_whose_restore_is_refused_runs_its_commands_one_by_one(shims, capsys, patterns, kind, note,
                                                                       policy):
    """Each command that fails is said, and the rest still go in."""
    IPSET_JSON.write_text(entries())
    shims.wrap("iptables-restore", "ipset", "iptables")
    for pattern in patterns:
        shims.fail(pattern)

    error = RegularController(("origin", ""), None).load()

    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == f"[ERRO] {kind}: {error}{note}"
    refused = [line.removeprefix("[ERRO] Comando recusado ao fechar o firewall: ") for line in lines
               if line.startswith("[ERRO] Comando recusado ao fechar o firewall: ")]
    assert refused == [f"'{pattern.strip('^$')}': injected failure"
                       for pattern in patterns if not pattern.endswith(" -c")]
    assert input_rules() == [policy] + CLOSED[1:] + [ADMIN_RULE]
    assert run("iptables", "-S", "FORWARD").stdout.splitlines() == ["-P FORWARD DROP"]
    assert members("admins") == ["10.1.0.0/16"]


@pytest.fixture
def lock_refused(shims, tmp_path, monkeypatch):
    """Taking the firewall lock fails: another process holds it past fenx.LOCK_WAIT_S."""
    holder = Holder(shims, tmp_path)
    monkeypatch.setattr(fenx, "LOCK_WAIT_S", 0.2)
    yield holder
    holder.release()


# The firewall a load meets without its lock, the list file, and whether it ends closed
# (with the port rules it keeps) or as it was.
UNLOCKED_LOADS = {
    "booted": ("booted", entries(), [ADMIN_RULE]),
    "booted-with-a-broken-file": ("booted", "{not json", []),
    "in-service": ("in_service", entries(), None),
}


@pytest.mark.parametrize("start, content, kept", UNLOCKED_LOADS.values(), ids=UNLOCKED_LOADS.keys())
def test_a_load_without_the_lock_closes_a_booted_firewall(request, lock_refused, capsys, start, content, kept):
    before = request.getfixturevalue(start)
    IPSET_JSON.write_text(content)

    error = RegularController(("origin", ""), None).load()

    assert isinstance(error, TimeoutError)
    lines = capsys.readouterr().out.splitlines()
    if kept is None:
        assert lines == [f"[ERRO] Erro inesperado: {error}"]
        assert firewall_state() == before
        return
    assert lines[-1] == f"[ERRO] Erro inesperado: {error}{CLOSED_NOTE}"
    assert input_rules() == CLOSED + kept
    assert run("iptables", "-S", "FORWARD").stdout.splitlines() == ["-P FORWARD DROP"]
    if not kept:
        assert lines[-2].startswith("[ERRO] Regras de acesso do arquivo não aplicadas ao fechar o firewall: ")


def test_a_load_that_gives_up_waiting_for_the_lock_at_exit_closes_nothing(lock_refused, booted, monkeypatch):
    """A daemon thread waits for the lock when the interpreter starts exiting: it leaves at once,
    and changes nothing on the way out."""
    monkeypatch.setattr(fenx, "LOCK_WAIT_S", 30)
    IPSET_JSON.write_text(entries())
    results = []
    waiting = threading.Thread(target=lambda: results.append(RegularController(("origin", ""), None).load()),
                               daemon=True)
    waiting.start()
    time.sleep(0.3)
    monkeypatch.setattr(morvane._exit, "closing", True)
    waiting.join(10)

    assert not waiting.is_alive()
    [error] = results
    assert isinstance(error, RuntimeError) and "the thread is stopping" in str(error)
    assert firewall_state() == booted
