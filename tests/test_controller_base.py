"""The firewall controller of the regular modes on the real tools: rebuilding a mode's
template with the vod and origin steps and the user rules, inserting a user rule, saving
the rules files and the sets, and restoring rule lines."""
import json
import os
import shutil
import subprocess
import tempfile
import types
from pathlib import Path

import pytest

from fenx.controllers import velmont
from fenx.controllers.distribution import DistributionController
from fenx.controllers.regular import RegularController
from fenx.models.nerrowd import Iptables
from fenx.utils import FirewallUtils, Utils
from helpers import (
    ENGINE,
    IPSET_EDGES_JSON,
    IPSET_JSON,
    RULES_DIR,
    RULES_FILE,
    SETS_FILE,
    empty_firewall,
    input_rules,
    make_set,
    members,
    rule_record,
    run,
    saved_rules,
    set_entry,
)

TEMPLATE = {"list": [
    {"name": "admins", "type": "hash:net", "values": ["10.1.0.0/16", "10.2.0.1"],
     "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]},
]}

DEFAULT_RULES = [
    "-A INPUT -i lo -m comment --comment fenx-default -j ACCEPT",
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment fenx-default -j ACCEPT",
    "-A INPUT -p icmp -m icmp --icmp-type 8 -m comment --comment fenx-default -j ACCEPT",
    "-A INPUT -p tcp -m set --match-set admins src -m tcp --dport 22 -m comment --comment fenx-default -j ACCEPT",
]
USER_RULE = "-A INPUT -s 10.9.9.9/32 -p tcp -m tcp --dport 2222 -m comment --comment fenx-user -j ACCEPT"


def engine(vod="10.0.0.5"):
    ENGINE.write_text(f"mode: origin\norigin: 10.0.0.9\nvod: {vod}\nname: a\nport: 1\nid: 2\n")


@pytest.fixture
def template():
    IPSET_JSON.write_text(json.dumps(TEMPLATE))
    (RULES_DIR / "user.rules").write_text(f"*filter\n{USER_RULE}\nCOMMIT\n")
    engine()


def test_load_rebuilds_the_template_with_vod_origin_and_user_rules(template, capsys):
    controller = RegularController(("origin", "10.0.0.9"), None)

    assert controller.load() is None

    assert capsys.readouterr().out.splitlines() == [
        "[INFO] Carregando template origin...",
        "[INFO] Regras padrão para origin aplicadas",
        "[INFO] VOD adicionada: 10.0.0.5",
        "[INFO] Origin adicionada: 10.0.0.9",
        "[INFO] Regras customizadas carregadas",
        "[SUCCESS] Regras carregadas com sucesso.",
    ]
    assert input_rules() == ["-P INPUT DROP"] + DEFAULT_RULES + [USER_RULE]
    assert run("iptables", "-S", "FORWARD").stdout.splitlines() == ["-P FORWARD DROP"]
    assert (members("admins"), members("vod"), members("origin")) == (
        ["10.1.0.0/16", "10.2.0.1"], ["10.0.0.5"], ["10.0.0.9"])
    entries = json.loads(IPSET_JSON.read_text())["list"]
    assert entries[1:] == [
        {"name": "vod", "type": "hash:net", "values": ["10.0.0.5"], "ssh": []},
        {"name": "origin", "type": "hash:net", "values": ["10.0.0.9"], "ssh": []},
    ]

    # Again: the address already in set "vod" skips the vod step, the origin step repeats,
    # and the rebuild does not double a rule.
    assert controller.load() is None
    lines = capsys.readouterr().out.splitlines()
    assert "[INFO] Origin adicionada: 10.0.0.9" in lines
    assert not any(line.startswith("[INFO] VOD adicionada") for line in lines)
    assert input_rules() == ["-P INPUT DROP"] + DEFAULT_RULES + [USER_RULE]
    assert json.loads(IPSET_JSON.read_text())["list"][1:] == entries[1:]


@pytest.mark.parametrize("vod, origin", [
    ("null", "null"), ("127.0.0.1", "127.0.0.1"), ("", ""),
])
def test_placeholder_addresses_skip_their_steps(template, shims, capsys, vod, origin):
    engine(vod)
    shims.wrap("ipset")

    assert RegularController(("origin", origin), None).load() is None

    # A placeholder is turned away before the live set is asked.
    assert ["ipset", "list", "vod"] not in shims.calls("ipset")
    lines = capsys.readouterr().out.splitlines()
    assert lines[2:] == ["[INFO] Regras customizadas carregadas", "[SUCCESS] Regras carregadas com sucesso."]
    assert (members("vod"), members("origin")) == (None, None)
    assert json.loads(IPSET_JSON.read_text()) == TEMPLATE


@pytest.mark.parametrize("vod, origin", [
    ("10.9.9.300", "10.0.0.9"), ("10.0.0.5", "10.9.9.300"), ("vod.example", "-exist"), ("1.2.3.4/0", "0.0.0.0/0"),
])
def test_an_engine_address_the_set_refuses_is_skipped(template, capsys, vod, origin):
    # Recorded before its set refused it, such a value would fail every later rebuild.
    engine(vod)

    assert RegularController(("origin", origin), None).load() is None
    assert RegularController(("origin", origin), None).load() is None

    lines = capsys.readouterr().out.splitlines()
    assert lines.count("[SUCCESS] Regras carregadas com sucesso.") == 2
    refused = [value for value in (vod, origin) if value not in ("10.0.0.5", "10.0.0.9")]
    assert [line for line in lines if line.startswith("[WARN]")] == [
        f"[WARN] Endereço inválido ignorado: {value!r}" for value in refused] * 2
    kept = {"vod": ["10.0.0.5"], "origin": ["10.0.0.9"]}
    entries = json.loads(IPSET_JSON.read_text())["list"]
    assert entries[0] == TEMPLATE["list"][0]
    assert {entry["name"]: entry["values"] for entry in entries[1:]} == {
        name: values for name, values in kept.items() if values[0] in (vod, origin)}
    assert members("vod") == (kept["vod"] if vod == "10.0.0.5" else None)
    assert members("origin") == (kept["origin"] if origin == "10.0.0.9" else None)
    assert input_rules() == ["-P INPUT DROP"] + DEFAULT_RULES + [USER_RULE]


def test_reset_rebuilds_the_template_alone(capsys):
    IPSET_EDGES_JSON.write_text(json.dumps(TEMPLATE))
    engine()

    assert RegularController(("edge", "10.0.0.9"), None).reset() is None

    assert capsys.readouterr().out.splitlines() == [
        "Reiniciando regras para modo EDGE...", "Regras EDGE aplicadas com sucesso."]
    assert input_rules() == ["-P INPUT DROP"] + DEFAULT_RULES
    assert members("origin") is None


@pytest.mark.parametrize("operation", ["load", "reset"])
def test_a_bare_mode_name_fails_before_anything_happens(capsys, operation):
    run("iptables", "-A", "INPUT", "-j", "ACCEPT")

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        getattr(RegularController("origin", None), operation)()

    assert capsys.readouterr().out == ""
    assert input_rules() == ["-P INPUT ACCEPT", "-A INPUT -j ACCEPT"]


@pytest.fixture
def firewall(monkeypatch):
    """FirewallUtils replaced by a recorder whose every operation answers a false value."""
    calls = []

    def recorder(name, result=None):
        def operation(*args, **kwargs):
            calls.append((name, args, kwargs))
            return result
        return operation

    names = ("load_ipsets", "apply_defaults", "apply_rules", "apply_policies", "create_ipset")
    # clear's answer is the one that counts: a clear that did not clear fails the rebuild.
    fake = types.SimpleNamespace(calls=calls, clear=recorder("clear", True),
                                 **{name: recorder(name, False) for name in names})
    monkeypatch.setattr(velmont, "FirewallUtils", fake)
    return fake


def test_the_rebuild_steps_run_in_order_and_their_results_are_ignored(template, firewall, capsys):
    controller = RegularController(("origin", "10.0.0.9"), None)

    assert controller.load() is None

    rebuild = [("clear", (), {}), ("load_ipsets", (TEMPLATE,), {}), ("apply_defaults", (), {}),
               ("apply_rules", (TEMPLATE,), {}), ("apply_policies", (), {})]
    assert firewall.calls == rebuild + [("create_ipset", ("vod", "hash:net", ["10.0.0.5"]), {}),
                                        ("create_ipset", ("origin", "hash:net", ["10.0.0.9"]), {})]
    # Both template steps get the one template read for this rebuild.
    assert firewall.calls[1][1][0] is firewall.calls[3][1][0]
    assert capsys.readouterr().out.splitlines()[-1] == "[SUCCESS] Regras carregadas com sucesso."

    firewall.calls.clear()
    assert controller.reset() is None
    # The template now holds the vod and origin entries that load recorded.
    template_now = json.loads(IPSET_JSON.read_text())
    assert [name for name, _, _ in firewall.calls] == [name for name, _, _ in rebuild]
    assert firewall.calls[1][1] == (template_now,) and len(template_now["list"]) == 3


@pytest.mark.parametrize("answer, result", [
    ((True, "ignored"), "success"),
    ((1, None), "success"),
    ((False, "bad rule"), "Erro ao adicionar regra: bad rule"),
    ((0, 42), "Erro ao adicionar regra: 42"),
])
def test_add_hands_the_record_on_and_reads_the_pair(monkeypatch, answer, result):
    calls = []

    def add_rule(*args, **kwargs):
        calls.append((args, kwargs))
        return answer

    monkeypatch.setattr(velmont, "FirewallUtils", types.SimpleNamespace(add_rule=add_rule))
    item = rule_record(target="ACCEPT", protocol="tcp")

    assert RegularController("origin", None).add(item) == result
    [(args, kwargs)] = calls
    assert args[0] is item and (len(args), kwargs) == (1, {"is_user_rule": True})


def test_a_failing_step_ends_the_load_and_is_returned(template, shims, capsys):
    # The sets of the rebuild go in with one ipset restore. The firewall was open (as
    # booted), so the load closes it, making its sets command by command.
    shims.wrap("ipset")
    shims.fail(r"^ipset -exist restore")
    controller = RegularController(("origin", "10.0.0.9"), None)

    error = controller.load()

    assert isinstance(error, subprocess.CalledProcessError)
    assert capsys.readouterr().out.splitlines() == [
        "[INFO] Carregando template origin...",
        "[ERRO] Comando recusado ao fechar o firewall: 'ipset -exist restore': injected failure",
        f"[ERRO] Falha ao carregar: {error}; o firewall ficou fechado (INPUT e FORWARD em DROP)"]
    assert members("vod") is None
    assert input_rules() == ["-P INPUT DROP", "-A INPUT -i lo -j ACCEPT",
                             "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT", DEFAULT_RULES[3]]
    assert members("admins") == ["10.1.0.0/16", "10.2.0.1"]
    # Closed now, the firewall is put back as it was.
    before = saved_rules()
    with pytest.raises(subprocess.CalledProcessError):
        controller.reset()
    assert saved_rules() == before


def test_an_unexpected_error_is_reported_apart(capsys):
    IPSET_JSON.write_text(json.dumps({"list": [{"name": "typeless", "values": []}]}))

    error = RegularController(("origin", ""), None).load()

    assert isinstance(error, KeyError)
    assert capsys.readouterr().out.splitlines()[-1] == "[ERRO] Erro inesperado: 'type'"


BLOCKLIST_DROP = "-A INPUT -m set --match-set blocklist src -m comment --comment fenx-user -j DROP"
OPEN_8080 = "-A INPUT -p tcp -m tcp --dport 8080 -m comment --comment fenx-user -j ACCEPT"
ADDED_9090 = "-A INPUT -p tcp -m tcp --dport 9090 -m comment --comment fenx-user -j ACCEPT"


def test_a_refused_user_rule_keeps_its_place_through_a_restart(template, capsys):
    """A blocklist rule refused while its set is missing is saved where the user put it, so
    that after a restart which brings the set it drops a blocklisted address before the port
    rule after it admits one."""
    (RULES_DIR / "user.rules").write_text(f"*filter\n{BLOCKLIST_DROP}\n{OPEN_8080}\nCOMMIT\n")
    controller = RegularController(("origin", "10.0.0.9"), None)

    assert controller.load() is None
    assert input_rules() == ["-P INPUT DROP"] + DEFAULT_RULES + [OPEN_8080]
    assert controller.add(rule_record(target="ACCEPT", protocol="tcp", dstport="9090")) == "success"
    assert controller.save() is None
    saved = f"*filter\n{BLOCKLIST_DROP}\n{OPEN_8080}\n{ADDED_9090}\nCOMMIT\n"
    assert (RULES_DIR / "user.rules").read_text() == saved

    # The restart: the kernel's tables and sets empty, and the list file now has the set.
    empty_firewall()
    IPSET_JSON.write_text(json.dumps({"list": TEMPLATE["list"] + [set_entry("blocklist", ["203.0.113.7"])]}))
    assert controller.load() is None

    assert input_rules() == ["-P INPUT DROP"] + DEFAULT_RULES + [BLOCKLIST_DROP, OPEN_8080, ADDED_9090]
    assert members("blocklist") == ["203.0.113.7"]
    assert "[INFO] Regras customizadas carregadas" in capsys.readouterr().out.splitlines()
    assert not (RULES_DIR / ".user.rules.unloaded").exists()
    assert controller.save() is None
    assert (RULES_DIR / "user.rules").read_text() == saved


def test_add_inserts_a_user_rule_and_reports_refusals(capsys):
    controller = RegularController("origin", None)

    added = controller.add(rule_record(target="ACCEPT", protocol="tcp", src="10.5.5.5", dstport="8080"))
    assert added == "success"
    refused = controller.add(rule_record(target="NO-SUCH-TARGET", protocol="tcp"))

    assert input_rules()[1:] == [
        "-A INPUT -s 10.5.5.5/32 -p tcp -m tcp --dport 8080 -m comment --comment fenx-user -j ACCEPT"]
    assert refused.startswith("Erro ao adicionar regra: ") and "NO-SUCH-TARGET" in refused
    assert capsys.readouterr().out == ""


# Texts that would come back from iptables-save as lines of their own (a policy line, the
# start of another rule) or that are no UTF-8 at all.
INJECTIONS = {
    "policy-line": dict(iin="\n:INPUT ACCEPT"),
    "rule-line": dict(iin="x\n-A INPUT"),
    "carriage-return": dict(target="ACCEPT\r"),
    "delete-character": dict(dstport="9999\x7f"),
    "lone-surrogate": dict(src="203.0.113.5\udcff"),
}

ADDERS = {
    "regular": (lambda item: RegularController(("origin", ""), None).add(item), "Erro ao adicionar regra: "),
    "distribution": (lambda item: DistributionController("distribution", None).add(item), "Exceção: "),
    "firewall-utils": (lambda item: FirewallUtils.add_rule(item), None),
}


@pytest.mark.parametrize("adder, failure", ADDERS.values(), ids=ADDERS.keys())
@pytest.mark.parametrize("fields", INJECTIONS.values(), ids=INJECTIONS.keys())
def test_a_rule_text_with_a_control_character_is_refused(shims, adder, failure, fields):
    run("iptables", "-P", "INPUT", "DROP")
    before = saved_rules()
    shims.wrap("iptables")
    request = {"target": "ACCEPT", "protocol": "tcp", "iin": "", "src": "203.0.113.5", "srcport": "",
               "iout": "", "dst": "", "dstport": "9999", **fields}

    result = adder(Iptables(**request))

    if failure is None:
        assert result[0] is False and "inválido" in result[1]
    else:
        assert result.startswith(failure) and "inválido" in result
    assert shims.calls("iptables") == []
    assert saved_rules() == before


def test_clear_reports_what_the_firewall_utilities_report(shims):
    """A clear empties the filter table and leaves it closed, open to loopback and the
    connections already made."""
    run("iptables", "-N", "leftover")
    run("iptables", "-A", "INPUT", "-j", "leftover")
    assert RegularController("origin", None).clear() is True
    assert run("iptables", "-S").stdout.splitlines() == [
        "-P INPUT DROP", "-P FORWARD DROP", "-P OUTPUT ACCEPT", "-A INPUT -i lo -j ACCEPT",
        "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"]

    run("iptables", "-P", "INPUT", "ACCEPT")
    before = saved_rules()
    shims.wrap("iptables-restore")
    shims.fail(r"^iptables-restore$")
    assert RegularController("origin", None).clear() is False
    assert saved_rules() == before


# Saving ----------------------------------------------------------------------------------

TAGGED = {
    "default": ["-A INPUT -i lo -m comment --comment fenx-default -j ACCEPT",
                "-A INPUT -p tcp -m tcp --dport 80 -m comment --comment fenx-default -j ACCEPT"],
    "user": ["-A INPUT -s 10.9.9.9/32 -m comment --comment fenx-user -j ACCEPT"],
    "plain": ["-A INPUT -s 10.8.8.8/32 -m comment --comment fenx -j ACCEPT"],
}


def apply(lines):
    for line in lines:
        run("iptables", *line.split())


@pytest.mark.parametrize("kinds", [(), ("default",), ("user",), ("default", "user", "plain")])
def test_save_writes_the_rules_files_and_the_sets(capsys, kinds):
    for kind in kinds:
        apply(TAGGED[kind])
    make_set("admins", "10.1.0.0/16")
    default = [line + "\n" for line in TAGGED["default"]] if "default" in kinds else []
    user = [line + "\n" for line in TAGGED["user"]] if "user" in kinds else []

    assert RegularController("origin", None).save() is None

    assert (RULES_DIR / "default.rules").read_text() == "".join(["*filter\n", *default, "COMMIT\n"])
    assert (RULES_DIR / "user.rules").read_text() == "".join(["*filter\n", *user, "COMMIT\n"])
    assert RULES_FILE.read_text() == "".join(["*filter\n", *default, *user, "COMMIT\n"])
    assert SETS_FILE.read_text() == run("ipset", "save").stdout
    assert capsys.readouterr().out.splitlines() == [
        "[INFO] Regras default salvas em default.rules" if default else "[INFO] Nenhuma regras default encontrada",
        "[INFO] Regras customizadas salvas em user.rules" if user
        else "[INFO] Nenhuma regras customizadas encontrada",
        "[INFO] Regras salvas com sucesso",
        "[INFO] IPSets salvos em ipset.sets",
    ]


def test_a_failed_sets_save_is_not_reported_as_saved(shims, capsys):
    shims.wrap("ipset")
    shims.fail(r"^ipset save")

    assert RegularController("origin", None).save() is None

    lines = capsys.readouterr().out.splitlines()
    assert lines[2] == "[INFO] Regras salvas com sucesso"
    assert lines[3].startswith("Erro ao salvar IPSets: ")
    assert "[INFO] IPSets salvos em ipset.sets" not in lines
    assert RULES_FILE.read_text() == "*filter\nCOMMIT\n"


@pytest.fixture
def no_listing(request, shims, tmp_path, monkeypatch):
    """iptables-save failing, or missing from the search path."""
    if request.param == "failing":
        shims.wrap("iptables-save")
        shims.fail(r"^iptables-save")
        return
    directory = tmp_path / "bin"
    directory.mkdir()
    for tool in ("iptables", "ipset", "sh", "grep"):
        (directory / tool).symlink_to(shutil.which(tool))
    monkeypatch.setenv("PATH", str(directory))


@pytest.mark.parametrize("no_listing", ["failing", "missing"], indirect=True)
def test_a_save_without_the_rules_listing_reports_no_success(no_listing, capsys):
    saved = {name: f"*filter\n-A INPUT -s 10.{i}.0.1/32 -j ACCEPT\nCOMMIT\n"
             for i, name in enumerate(["default.rules", "user.rules", "iptables.rules"])}
    for name, content in saved.items():
        (RULES_DIR / name).write_text(content)

    error = RegularController("origin", None).save()

    assert isinstance(error, Exception)
    lines = capsys.readouterr().out.splitlines()
    assert "[INFO] Regras salvas com sucesso" not in lines
    assert lines[-1] == f"[ERRO] Falha ao salvar regras: {error}"
    assert {name: (RULES_DIR / name).read_text() for name in saved} == saved


def test_the_combined_rules_file_has_a_fixed_place(monkeypatch, tmp_path):
    elsewhere = tmp_path / "iptables.rules"
    monkeypatch.setattr(Utils, "iptablerules", str(elsewhere))

    assert RegularController("origin", None).save() is None

    assert RULES_FILE.read_text() == "*filter\nCOMMIT\n"
    assert not elsewhere.exists()


def test_save_without_the_base_directory_returns_the_error(capsys):
    RULES_DIR.rmdir()

    error = RegularController("origin", None).save()

    assert isinstance(error, OSError)
    assert capsys.readouterr().out.splitlines() == [f"[ERRO] Falha ao salvar regras: {error}"]
    assert not RULES_DIR.exists()


def test_a_failure_while_combining_keeps_the_previous_combined_file(monkeypatch, capsys):
    RULES_FILE.write_text("*filter\n-A INPUT -j ACCEPT\nCOMMIT\n")
    read_and_clean = Utils.read_and_clean

    def fail_on_user_rules(filename):
        if filename == "user.rules":
            raise PermissionError(13, "Permission denied", filename)
        return read_and_clean(filename)

    monkeypatch.setattr(Utils, "read_and_clean", staticmethod(fail_on_user_rules))

    error = RegularController("origin", None).save()

    assert isinstance(error, PermissionError)
    assert capsys.readouterr().out.splitlines()[-1] == f"[ERRO] Falha ao salvar regras: {error}"
    assert RULES_FILE.read_text() == "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n"
    assert sorted(os.listdir(RULES_DIR)) == ["default.rules", "iptables.rules", "user.rules"]


# Restoring rule lines -----------------------------------------------------------------------

@pytest.fixture
def restore_dir(tmp_path, monkeypatch):
    """Temporary files in a directory of their own, and what iptables-restore was handed."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    handed = []
    real_run = subprocess.run

    def recording_run(argv, *args, **kwargs):
        if argv[0] == "iptables-restore":
            handed.append((list(argv), Path(argv[-1]).read_bytes()))
        return real_run(argv, *args, **kwargs)

    monkeypatch.setattr(subprocess, "run", recording_run)
    return directory, handed


@pytest.mark.parametrize("controller", [RegularController(("origin", ""), None),
                                        DistributionController("distribution", None)])
def test_load_iptables_rules_replaces_the_table_through_a_private_file(restore_dir, controller):
    directory, handed = restore_dir
    run("iptables", "-A", "INPUT", "-s", "10.3.3.3", "-j", "DROP")
    lines = ["*filter", "-A INPUT -s 10.4.4.4/32 -j ACCEPT", "", "COMMIT"]

    assert controller.load_iptables_rules(lines) is None

    assert input_rules() == ["-P INPUT ACCEPT", "-A INPUT -s 10.4.4.4/32 -j ACCEPT"]
    [(argv, content)] = handed
    assert argv[:2] == ["iptables-restore", "--verbose"] and len(argv) == 3
    assert content == b"*filter\n-A INPUT -s 10.4.4.4/32 -j ACCEPT\n\nCOMMIT"
    assert os.path.dirname(argv[2]) == str(directory)
    assert list(directory.iterdir()) == []

    # A refusal is not noticed, and the file goes all the same.
    assert controller.load_iptables_rules(["*filter", "-A NOCHAIN -j ACCEPT", "COMMIT"]) is None
    assert controller.load_iptables_rules([]) is None
    assert handed[-1][1] == b""
    assert list(directory.iterdir()) == []


def test_load_iptables_rules_cleans_up_on_every_path(restore_dir, monkeypatch, tmp_path):
    directory, handed = restore_dir
    controller = RegularController(("origin", ""), None)

    with pytest.raises(TypeError):
        controller.load_iptables_rules(["*filter", 5, "COMMIT"])
    assert handed == [] and list(directory.iterdir()) == []

    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))
    with pytest.raises(FileNotFoundError):
        controller.load_iptables_rules(["*filter", "COMMIT"])
    assert list(directory.iterdir()) == []
