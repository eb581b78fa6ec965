"""The distribution firewall controller on the real tools: the whole rebuild from the
distribution ipset list file, what a file it cannot read leaves behind, its tagged rule
insertion and its save through the save script."""
import json
import subprocess
import types

import pydantic
import pytest

from fenx.controllers.distribution import DistributionController
from fenx.utils import Utils
from helpers import (
    ADMINS,
    IPSET_DISTRIBUTION_JSON,
    RULES_DIR,
    SAVE_SCRIPT,
    firewall_state,
    input_rules,
    make_set,
    members,
    port_entry,
    rule_record,
    run,
)

DISTRIBUTION = {"list": [
    {"type": "hash:net", "values": ["10.50.0.0/16"], "ssh": [port_entry(22)]},
    {"name": "", "type": "hash:net", "values": ["10.51.0.0/16"], "ssh": [port_entry(22)]},
    {"name": "public", "type": "hash:net", "values": ["10.52.0.0/16"], "ssh": [port_entry(22)]},
    {"name": "admins", "type": "hash:net", "values": ["10.1.0.0/16", "10.2.0.0/16"],
     "ssh": [{"dstport": "8443", "target": "ACCEPT", "protocol": "tcp"},
             {"dstport": 0, "target": "ACCEPT", "protocol": "udp"}]},
    {"name": "group", "type": "list:set", "values": ["admins", "later"], "ssh": []},
    {"name": "later", "type": "hash:net", "values": ["10.3.0.0/16"]},
    # Bitmap types need options the file cannot give: no set, and its rule fails.
    {"name": "ports", "type": "bitmap:port", "values": ["80"], "ssh": [{"target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "admins", "type": "hash:net", "values": ["10.4.0.0/16"],
     "ssh": [{"dstport": 9000, "target": "DROP", "protocol": "tcp"}]},
]}

BASE_RULES = [
    "-A INPUT -m pkttype --pkt-type multicast -j ACCEPT",
    "-A INPUT -i lo -j ACCEPT",
    "-A INPUT -p icmp -m icmp --icmp-type 8 -j ACCEPT",
    "-A INPUT -p icmp -m icmp --icmp-type 11 -j ACCEPT",
    "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
]
PORT_RULES = [
    "-A INPUT -p tcp -m tcp --dport 22 -m comment --comment fenx -j ACCEPT",
    "-A INPUT -p tcp -m set --match-set admins src -m tcp --dport 8443 -m comment --comment fenx -j ACCEPT",
    "-A INPUT -p udp -m set --match-set admins src -m comment --comment fenx -j ACCEPT",
    "-A INPUT -p tcp -m set --match-set admins src -m tcp --dport 9000 -m comment --comment fenx -j DROP",
]
LOADER_RULE = "-A INPUT -s 10.7.7.7/32 -j ACCEPT"
POLICY_RULES = [
    "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j DROP",
    "-A INPUT -p tcp -m tcp ! --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j DROP",
    "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,SYN,RST,PSH,ACK,URG -j DROP",
]


class RecordingLoader:
    """Stands in for the edge and peer loader: records its calls and adds one rule."""

    def __init__(self):
        self.calls = []

    def farnoth(self, mode):
        self.calls.append((mode, input_rules()[-1]))
        run("iptables", "-A", "INPUT", "-s", "10.7.7.7", "-j", "ACCEPT")


@pytest.fixture
def leftovers():
    """Rules of every table and a set member from before the rebuild."""
    run("iptables", "-A", "INPUT", "-s", "10.6.6.6", "-j", "DROP")
    run("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "lo", "-j", "ACCEPT")
    run("iptables", "-t", "mangle", "-A", "PREROUTING", "-j", "ACCEPT")
    make_set("admins", "10.99.0.0/16")


def test_reset_rebuilds_the_whole_firewall_from_the_file(leftovers, capsys):
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps(DISTRIBUTION))
    loader = RecordingLoader()
    mode = ("distribution", "10.0.0.9")
    controller = DistributionController(mode, loader)

    assert controller.reset() is None

    expected = ["-P INPUT DROP"] + BASE_RULES + PORT_RULES + [LOADER_RULE] + POLICY_RULES
    assert input_rules() == expected
    assert run("iptables", "-S", "FORWARD").stdout.splitlines() == ["-P FORWARD DROP"]
    assert run("iptables", "-S", "OUTPUT").stdout.splitlines() == ["-P OUTPUT ACCEPT"]
    for table in ("nat", "mangle"):
        assert not [line for line in run("iptables", "-t", table, "-S").stdout.splitlines()
                    if line.startswith("-A")]
    assert loader.calls == [(mode, PORT_RULES[-1])]
    assert members("admins") == ["10.1.0.0/16", "10.2.0.0/16", "10.4.0.0/16", "10.99.0.0/16"]
    assert members("group") == ["admins"]
    assert members("later") == ["10.3.0.0/16"]
    assert (members("public"), members("ports")) == (None, None)
    # The tool's message, several lines long, follows the fixed words unchanged.
    out = capsys.readouterr().out
    assert out.startswith("Erro ao aplicar regra ports:N/A - Erro iptables: iptables ")
    assert out.count("Erro ao aplicar regra") == 1 and "Set ports doesn't exist" in out

    # Again from the same file: the flush comes first, so nothing doubles.
    assert controller.reset() is None
    assert input_rules() == expected
    assert members("group") == ["admins", "later"]


def test_a_false_clear_stops_the_rebuild_at_the_gate(leftovers, shims, capsys):
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps(DISTRIBUTION))
    shims.wrap("iptables", "ipset", "iptables-restore")
    shims.fail(r"^iptables-restore$")
    before = firewall_state()
    shims.clear()
    loader = RecordingLoader()

    assert DistributionController(("distribution", ""), loader).reset() is None

    # The clear, and the rules as they were put back after it.
    assert shims.calls() == [["iptables-restore"], ["iptables-restore", "-c"]]
    assert firewall_state() == before
    assert loader.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("content, line", [
    (None, "Erro ao carregar ipset-distribution: [Errno 2] No such file or directory: "
           "'/etc/fenx-net-firewall/ipset-distribution.json'"),
    ("{}", None),
    ('{"list": []}', None),
])
def test_a_file_without_sets_gives_the_base_rules_and_policies(capsys, content, line):
    if content is not None:
        IPSET_DISTRIBUTION_JSON.write_text(content)

    # A bare mode name and no loader: the loader step fails on its own.
    assert DistributionController("distribution", None).reset() is None

    assert input_rules() == ["-P INPUT DROP"] + BASE_RULES + POLICY_RULES
    assert capsys.readouterr().out.splitlines() == [line] * (line is not None) + [
        "Erro ao carregar edges/peers: 'NoneType' object has no attribute 'farnoth'"]


def test_a_failure_of_the_loader_is_reported_and_passed(capsys):
    IPSET_DISTRIBUTION_JSON.write_text('{"list": []}')

    class FailingLoader:
        def farnoth(self, mode):
            raise RuntimeError("origin unreachable")

    assert DistributionController(("distribution", ""), FailingLoader()).reset() is None

    assert capsys.readouterr().out.splitlines() == ["Erro ao carregar edges/peers: origin unreachable"]
    assert input_rules() == ["-P INPUT DROP"] + BASE_RULES + POLICY_RULES


def no_policies():
    raise FileNotFoundError(2, "No such file or directory", "iptables")


# A step of the rebuild that fails: what it makes reset raise, and the line it prints.
FAILING_STEPS = {
    "base-rule": (r"^iptables -A INPUT -p ICMP --icmp-type 11", None, subprocess.CalledProcessError, None),
    "policy-command": (r"^iptables -A INPUT -p tcp --tcp-flags ALL ALL", None, RuntimeError,
                       "Erro ao aplicar políticas: as políticas padrão não foram aplicadas"),
    "policy-step-raises": (None, no_policies, FileNotFoundError,
                           "Erro ao aplicar políticas: [Errno 2] No such file or directory: 'iptables'"),
}


@pytest.mark.parametrize("pattern, policies, error, line", FAILING_STEPS.values(), ids=FAILING_STEPS.keys())
def test_a_failing_base_rule_or_policy_step_rolls_the_reset_back(leftovers, shims, monkeypatch, capsys,
                                                                 pattern, policies, error, line):
    # In service: closed policies (an open firewall is closed instead, test_controller_rebuild.py).
    for chain in ("INPUT", "FORWARD"):
        run("iptables", "-P", chain, "DROP")
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps({"list": [ADMINS]}))
    shims.wrap("iptables")
    if pattern is not None:
        shims.fail(pattern)
    if policies is not None:
        monkeypatch.setattr(Utils, "policies_patterns", staticmethod(policies))
    before = firewall_state()

    with pytest.raises(error):
        DistributionController(("distribution", ""), RecordingLoader()).reset()

    assert firewall_state() == before
    if line is not None:
        assert capsys.readouterr().out.splitlines()[-1] == line


@pytest.mark.parametrize("config, error", [
    ([], AttributeError),
    ({"list": ["admins"]}, AttributeError),
    ({"list": [ADMINS, {"name": "b", "values": []}]}, TypeError),
    ({"list": [{"name": 5, "type": "hash:net"}]}, TypeError),
    ({"list": [{"name": "b", "type": "hash:net", "values": None}]}, TypeError),
    ({"list": [{"name": "b", "type": "hash:net", "values": ["10.1.0.0/16", 7]}]}, TypeError),
    ({"list": [{"name": "b", "type": "hash:net", "ssh": None}]}, TypeError),
    ({"list": [ADMINS, {"name": "b", "type": "hash:net", "ssh": ["22"]}]}, AttributeError),
    ({"list": [{"name": "b", "type": "hash:net", "ssh": [{"dstport": 22, "protocol": "tcp"}]}]}, KeyError),
    ({"list": [{"name": "public", "ssh": [{"dstport": 22, "target": None, "protocol": "tcp"}]}]},
     pydantic.ValidationError),
])
def test_a_malformed_file_leaves_the_live_firewall_as_it_was(leftovers, capsys, config, error):
    IPSET_DISTRIBUTION_JSON.write_text(json.dumps(config))
    before = firewall_state()
    loader = RecordingLoader()
    controller = DistributionController(("distribution", ""), loader)

    with pytest.raises(error):
        controller.reset()

    assert firewall_state() == before
    assert loader.calls == []
    assert capsys.readouterr().out == ""
    # The rebuild itself meets the same kind of error on the same content.
    with pytest.raises(error):
        controller._apply_ipsets_and_rules(config)


# Rule insertion ----------------------------------------------------------------------------

TAIL = ["-j", "ACCEPT", "-m", "comment", "--comment", "fenx"]


@pytest.mark.parametrize("fields, words, succeeds", [
    (dict(protocol="tcp", src="edges", dstport="443"),
     ["-p", "tcp", "-m", "set", "--match-set", "edges", "src", "--dport", "443"], True),
    (dict(protocol="tcp", src="public", dstport="22"), ["-p", "tcp", "--dport", "22"], True),
    (dict(protocol="tcp", src="10.0.0.0/8"), ["-p", "tcp", "-s", "10.0.0.0/8"], True),
    (dict(protocol="udp", dst="public"), ["-p", "udp", "-m", "set", "--match-set", "public", "dst"], True),
    (dict(protocol="udp", dst="10.1.1.1"), ["-p", "udp", "-d", "10.1.1.1"], True),
    (dict(protocol="tcp", iin="lo", srcport="1000", iout="eth9"), ["-p", "tcp", "-i", "lo", "--sport", "1000"],
     True),
    (dict(protocol="icmp"), ["-p", "icmp"], True),
    (dict(protocol=""), ["-p", ""], False),
])
def test_add_appends_one_tagged_rule(shims, fields, words, succeeds):
    run("ipset", "create", "edges", "hash:net")
    run("ipset", "create", "public", "hash:net")
    shims.wrap("iptables")

    result = DistributionController("distribution", None).add(rule_record(target="ACCEPT", **fields))

    assert shims.calls("iptables") == [["iptables", "-A", "INPUT", *words, *TAIL]]
    if succeeds:
        assert result == "success"
        assert input_rules()[-1].endswith("-m comment --comment fenx -j ACCEPT")
    else:
        assert result.startswith("Erro iptables: ") and result.endswith("\n")
        assert input_rules() == ["-P INPUT ACCEPT"]


def test_add_turns_every_failure_into_its_result(shims, monkeypatch, tmp_path):
    controller = DistributionController("distribution", None)
    shims.wrap("iptables")
    shims.fail(r"^iptables -A", status=1, stderr="bad rule\n")
    assert controller.add(rule_record(target="ACCEPT", protocol="tcp")) == "Erro iptables: bad rule\n"

    assert controller.add(types.SimpleNamespace(protocol="tcp")) == (
        "Exceção: 'types.SimpleNamespace' object has no attribute 'iin'")

    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))
    assert controller.add(rule_record(target="ACCEPT", protocol="tcp")) == (
        "Exceção: [Errno 2] No such file or directory: 'iptables'")


# Saving ------------------------------------------------------------------------------------

@pytest.mark.parametrize("script, status", [("exit 0\n", None), ("exit 1\n", 1), (None, "non-zero")])
def test_save_runs_the_save_script(capsys, script, status):
    if script is not None:
        SAVE_SCRIPT.parent.mkdir()
        SAVE_SCRIPT.write_text(script)

    result = DistributionController("distribution", None).save()

    if status is None:
        assert result is None
    else:
        assert isinstance(result, subprocess.CalledProcessError)
        assert result.cmd == ["sh", str(SAVE_SCRIPT)]
        # Without a script the status is the shell's own.
        assert result.returncode == status if script else result.returncode != 0
    assert capsys.readouterr().out == ""
    assert list(RULES_DIR.iterdir()) == []


def test_save_lets_a_shell_that_cannot_start_through(monkeypatch, tmp_path):
    SAVE_SCRIPT.parent.mkdir()
    SAVE_SCRIPT.write_text("exit 0\n")
    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))

    with pytest.raises(FileNotFoundError):
        DistributionController("distribution", None).save()
