"""Rule commands, default policies and the rules files, against the live filter table."""
import os
import subprocess

import pytest

import fenx
from fenx.utils.morvane import Utils
from helpers import RULES_DIR, input_rules, printed, run

SET_RULE_PREFIX = ["iptables", "-A", "INPUT", "-p"]


def tag(comment, *match, table="filter", chain="INPUT"):
    """A live rule carrying `comment`, as rules made outside the system carry their tags."""
    run("iptables", "-t", table, "-A", chain, *match, "-m", "comment", "--comment", comment, "-j", "ACCEPT")


# ---------------------------------------------------------------------------------------
# add_rule


@pytest.fixture
def sets():
    for name in ("peers", "edges"):
        run("ipset", "create", name, "hash:net")


ADD_RULE_CASES = [
    pytest.param(
        ("ACCEPT", "tcp", "", "", "", "", "", ""),
        ["tcp", "-j", "ACCEPT", "-m", "comment", "--comment", "fenx"],
        "-A INPUT -p tcp -m comment --comment fenx -j ACCEPT",
        id="nothing-but-protocol-and-target"),
    pytest.param(
        ("ACCEPT", "tcp", "lo", "peers", "", "", "", ""),
        ["tcp", "-i", "lo", "-m", "set", "--match-set", "peers", "src", "-j", "ACCEPT"],
        "-A INPUT -i lo -p tcp -m set --match-set peers src -j ACCEPT",
        id="interface-and-set-source-untagged"),
    pytest.param(
        ("ACCEPT", "tcp", "", "10.0.0.0/8", "", "", "", "8080"),
        ["tcp", "-s", "10.0.0.0/8", "--dport", "8080", "-j", "ACCEPT", "-m", "comment", "--comment", "fenx"],
        "-A INPUT -s 10.0.0.0/8 -p tcp -m tcp --dport 8080 -m comment --comment fenx -j ACCEPT",
        id="network-source"),
    pytest.param(
        ("DROP", "udp", "", "1.2.3.4", "1000", "eth9", "edges", "2000"),
        ["udp", "-s", "1.2.3.4", "-m", "set", "--match-set", "edges", "dst", "--sport", "1000",
         "--dport", "2000", "-j", "DROP", "-m", "comment", "--comment", "fenx"],
        "-A INPUT -s 1.2.3.4/32 -p udp -m set --match-set edges dst -m udp --sport 1000 --dport 2000 "
        "-m comment --comment fenx -j DROP",
        id="set-destination-both-ports-output-interface-ignored"),
    pytest.param(
        ("ACCEPT", "tcp", "", "", "", "", "192.168.1.1", ""),
        ["tcp", "-d", "192.168.1.1", "-j", "ACCEPT", "-m", "comment", "--comment", "fenx"],
        "-A INPUT -d 192.168.1.1/32 -p tcp -m comment --comment fenx -j ACCEPT",
        id="address-destination"),
    pytest.param(
        ("ACCEPT", "tcp", "", "edges", "", "", "", "9000"),
        ["tcp", "-m", "set", "--match-set", "edges", "src", "--dport", "9000", "-j", "ACCEPT",
         "-m", "comment", "--comment", "fenx"],
        "-A INPUT -p tcp -m set --match-set edges src -m tcp --dport 9000 -m comment --comment fenx -j ACCEPT",
        id="edge-port-rule"),
    pytest.param(
        ("ACCEPT", "tcp", "", "", "", "eth0\n-A INPUT", "", ""),
        ["tcp", "-j", "ACCEPT", "-m", "comment", "--comment", "fenx"],
        "-A INPUT -p tcp -m comment --comment fenx -j ACCEPT",
        id="unused-output-interface-is-not-checked"),
]


@pytest.mark.parametrize("args, argv_tail, listed", ADD_RULE_CASES)
def test_add_rule_builds_the_rule_and_reads_back(sets, shims, capsys, args, argv_tail, listed):
    shims.wrap("iptables")

    assert Utils.add_rule(*args) == b""

    assert shims.calls("iptables") == [SET_RULE_PREFIX + argv_tail]
    assert input_rules(policy=False) == [listed]
    assert capsys.readouterr().out == ""


def test_add_rule_takes_a_source_without_a_dot_for_a_set_name(shims, capsys):
    shims.wrap("iptables")
    Utils.add_rule("ACCEPT", "tcp", "", "0/0", "", "", "", "")
    assert shims.calls("iptables")[0][5:10] == ["-m", "set", "--match-set", "0/0", "src"]
    assert input_rules(policy=False) == []


@pytest.mark.parametrize("args", [
    pytest.param(("ACCEPT", "tcp", "", "nope", "", "", "", ""), id="missing-set"),
    pytest.param(("ACCEPT", "", "", "", "", "", "", ""), id="empty-protocol"),
    pytest.param(("ACCEPT", "tcp", "", "", "", "", "", "99999"), id="bad-port"),
    pytest.param(("NOSUCHTARGET", "tcp", "", "", "", "", "", ""), id="bad-target"),
])
def test_add_rule_refused_returns_and_prints_the_tool_message(capsys, args):
    result = Utils.add_rule(*args)

    assert isinstance(result, bytes) and result.startswith(b"iptables")
    assert capsys.readouterr().out == result.decode() + "\n"
    assert input_rules(policy=False) == []


@pytest.mark.parametrize("status, stderr, out", [
    (2, "boom\n", "boom\n\n"),
    (0, "warning without line end", "warning without line end\n"),
    (1, "", ""),
])
def test_add_rule_returns_stderr_bytes_whatever_the_status(shims, capsys, status, stderr, out):
    shims.wrap("iptables")
    shims.fail(r"^iptables -A INPUT", status=status, stderr=stderr)

    assert Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "") == stderr.encode()
    assert capsys.readouterr().out == out


@pytest.mark.parametrize("fields", [
    pytest.param(dict(iin="\n:INPUT ACCEPT", src="203.0.113.5", dstport="9999"), id="policy-line-in-interface"),
    pytest.param(dict(iin="x\n-A INPUT"), id="rule-line-in-interface"),
    pytest.param(dict(src="10.0.0.1\r"), id="carriage-return-in-source"),
    pytest.param(dict(dst="edges\t"), id="tab-in-set-name"),
    pytest.param(dict(srcport="\x1b[2J"), id="escape-in-source-port"),
    pytest.param(dict(dstport="80\x00"), id="nul-in-port"),
    pytest.param(dict(protocol="tcp\x7f"), id="delete-in-protocol"),
    pytest.param(dict(target="ACCEPT\udcff"), id="lone-surrogate-in-target"),
])
def test_add_rule_refuses_a_text_that_cannot_stand_in_a_rule_before_iptables_runs(shims, capsys, fields):
    """A line break would come back from iptables-save as a line of its own, a policy line say."""
    shims.wrap("iptables")
    args = dict(target="ACCEPT", protocol="tcp", iin="", src="", srcport="", iout="", dst="", dstport="")

    result = Utils.add_rule(**{**args, **fields})

    assert isinstance(result, bytes)
    message = result.decode()
    assert message.startswith("Texto inválido para uma regra: ") and repr(next(iter(fields.values()))) in message
    assert printed(capsys) == [message]
    assert shims.calls() == []
    assert run("iptables", "-S").stdout.splitlines() == [
        "-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]


def test_add_rule_returns_a_tool_message_that_is_no_utf8(capsys):
    """iptables echoes its arguments; a target given as bytes comes back as it was written."""
    result = Utils.add_rule(b"\xff", "tcp", "", "", "", "", "", "")

    assert result.startswith(b"iptables") and b"\xff" in result
    assert capsys.readouterr().out == result.decode("utf-8", "replace") + "\n"
    assert input_rules(policy=False) == []


def test_add_rule_without_iptables_raises(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "")
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------------------
# policies_patterns

POLICY_COMMANDS = [
    ["iptables", "-P", "INPUT", "DROP"],
    ["iptables", "-P", "FORWARD", "DROP"],
    ["iptables", "-P", "OUTPUT", "ACCEPT"],
    ["iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "NONE", "-j", "DROP"],
    ["iptables", "-A", "INPUT", "-p", "tcp", "!", "--syn", "-m", "state", "--state", "NEW", "-j", "DROP"],
    ["iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "ALL", "-j", "DROP"],
]
DROP_RULES = [
    "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j DROP",
    "-A INPUT -p tcp -m tcp ! --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j DROP",
    "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,SYN,RST,PSH,ACK,URG -j DROP",
]


def test_policies_patterns_sets_policies_and_appends_drop_rules_each_time(shims, capsys):
    shims.wrap("iptables")

    assert Utils.policies_patterns() is None
    assert Utils.policies_patterns() is None

    assert shims.calls("iptables") == POLICY_COMMANDS * 2
    assert run("iptables", "-S").stdout.splitlines() == [
        "-P INPUT DROP", "-P FORWARD DROP", "-P OUTPUT ACCEPT"] + DROP_RULES * 2
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("failing", range(len(POLICY_COMMANDS)))
def test_policies_patterns_stops_at_the_first_failure(shims, capsys, failing):
    shims.wrap("iptables")
    shims.fail("^" + " ".join(POLICY_COMMANDS[failing]).replace("!", r"\!") + "$", status=4)

    assert Utils.policies_patterns() is None

    assert shims.calls("iptables") == POLICY_COMMANDS[:failing + 1]
    [line] = printed(capsys)
    assert line.startswith("Error:  ") and not line.startswith("Error:   ")
    assert repr(POLICY_COMMANDS[failing]) in line and "4" in line
    policies = ["-P INPUT DROP", "-P FORWARD DROP", "-P OUTPUT ACCEPT"][:failing]
    policies += ["-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"][len(policies):]
    assert run("iptables", "-S").stdout.splitlines() == policies + DROP_RULES[:max(0, failing - 3)]


def test_policies_patterns_without_iptables_raises(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        Utils.policies_patterns()


# ---------------------------------------------------------------------------------------
# save_filtered_rules

DEFAULT_22 = "-A INPUT -p tcp -m tcp --dport 22 -m comment --comment fenx-default -j ACCEPT\n"
DEFAULT_80 = "-A INPUT -p tcp -m tcp --dport 80 -m comment --comment fenx-default -j ACCEPT\n"
USER_LONG = '-A INPUT -s 10.9.0.0/16 -m comment --comment "my fenx-user rule" -j ACCEPT\n'


@pytest.fixture
def tagged_rules():
    """Two default rules, one user rule whose comment holds the tag in a longer text, a rule
    tagged only with the system's own tag and a tagged rule of another table."""
    tag("fenx-default", "-p", "tcp", "--dport", "22")
    tag("fenx", "-p", "tcp", "--dport", "8080")
    tag("my fenx-user rule", "-s", "10.9.0.0/16")
    tag("fenx-default", "-p", "tcp", "--dport", "80")
    tag("fenx-default", "-p", "tcp", "--dport", "443", table="nat", chain="PREROUTING")
    tag("fenx-user", "-p", "tcp", "--dport", "443", table="mangle", chain="PREROUTING")


@pytest.mark.parametrize("comment_type, filename, description, lines, message", [
    ("fenx-default", "default.rules", "Regras default", DEFAULT_22 + DEFAULT_80,
     "[INFO] Regras default salvas em default.rules"),
    ("fenx-user", "user.rules", "Regras customizadas", USER_LONG,
     "[INFO] Regras customizadas salvas em user.rules"),
])
def test_save_filtered_rules_writes_the_tagged_filter_rules(tagged_rules, capsys, comment_type, filename,
                                                            description, lines, message):
    assert Utils.save_filtered_rules(comment_type, filename, description) == lines
    assert (RULES_DIR / filename).read_bytes() == ("*filter\n" + lines + "COMMIT\n").encode()
    assert printed(capsys) == [message]


@pytest.mark.parametrize("setup", [
    pytest.param(lambda: None, id="no-rules"),
    pytest.param(lambda: tag("fenx", "-p", "tcp"), id="only-the-system-tag"),
    pytest.param(lambda: tag("fenx-user", "-p", "tcp", table="nat", chain="PREROUTING"), id="only-a-nat-rule"),
])
def test_save_filtered_rules_without_a_tagged_rule_writes_the_empty_frame(capsys, setup):
    setup()
    (RULES_DIR / "user.rules").write_text("*filter\n-A INPUT -j ACCEPT\nCOMMIT\n")

    assert Utils.save_filtered_rules("fenx-user", "user.rules", "Regras Customizadas") == ""
    assert (RULES_DIR / "user.rules").read_bytes() == b"*filter\nCOMMIT\n"
    assert printed(capsys) == ["[INFO] Nenhuma regras customizadas encontrada"]


def test_save_filtered_rules_runs_no_shell_and_reads_only_the_filter_table(shims, tmp_path):
    shims.wrap("iptables-save", "sh", "bash", "grep")
    owned = tmp_path / "owned"
    Utils.save_filtered_rules(f"fenx-user'; touch {owned}; '", "user.rules", "Regras customizadas")
    assert shims.calls() == [["iptables-save", "-t", "filter"]]
    assert not owned.exists()


def test_save_filtered_rules_keeps_the_lines_as_listed(capsys):
    """Carriage returns and other separators inside a comment do not split a rule line."""
    tag("fenx-user\rkept\x0bwhole\x1c", "-p", "tcp")
    listing = subprocess.run(["iptables-save", "-t", "filter"], check=True, capture_output=True).stdout
    [line] = [line for line in listing.split(b"\n") if b"fenx-user" in line]
    assert b"\r" in line

    result = Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas")

    assert result == (line + b"\n").decode()
    assert (RULES_DIR / "user.rules").read_bytes() == b"*filter\n" + line + b"\nCOMMIT\n"


def test_save_filtered_rules_keeps_a_foreign_rule_that_is_no_utf8_byte_for_byte(capsys):
    """Rules made by another tool may carry any bytes: the tagged one is saved as listed, loads
    back as it was, and an untagged one is no obstacle."""
    tag("fenx-user caf\udce9", "-p", "tcp")
    tag("other \udcff", "-p", "udp")
    listing = subprocess.run(["iptables-save", "-t", "filter"], check=True, capture_output=True).stdout
    [line] = [line for line in listing.split(b"\n") if b"fenx-user" in line]
    assert b"caf\xe9" in line

    result = Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas")

    assert (RULES_DIR / "user.rules").read_bytes() == b"*filter\n" + line + b"\nCOMMIT\n"
    assert result == (line + b"\n").decode("utf-8", "replace")
    assert Utils.read_and_clean("user.rules") == line.decode("utf-8", "replace")
    assert printed(capsys) == ["[INFO] Regras customizadas salvas em user.rules"]

    run("iptables", "-F")
    assert Utils.load_user_rules() is True
    relisted = subprocess.run(["iptables-save", "-t", "filter"], check=True, capture_output=True).stdout
    assert [row for row in relisted.split(b"\n") if row.startswith(b"-A")] == [line]


@pytest.mark.parametrize("setup, replaced, result", [
    pytest.param(lambda shims: tag("fenx-user", "-p", "tcp"), True,
                 "-A INPUT -p tcp -m comment --comment fenx-user -j ACCEPT\n", id="rules-saved"),
    pytest.param(lambda shims: None, True, "", id="no-rule-the-empty-frame-saved"),
    pytest.param(lambda shims: shims.fail(r"^iptables-save", status=1), False, "", id="listing-failed"),
])
def test_save_filtered_rules_replaces_the_file_exactly_when_it_saved(shims, old_user_rules, setup, replaced,
                                                                      result):
    """What a caller tells a failed listing by: the same "" as for no tagged rule, but the file
    is still the one that was there."""
    shims.wrap("iptables-save")
    setup(shims)
    before = old_user_rules.stat().st_ino

    assert Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas") == result
    assert (old_user_rules.stat().st_ino != before) is replaced


@pytest.fixture
def old_user_rules():
    path = RULES_DIR / "user.rules"
    path.write_bytes(b"*filter\n" + USER_LONG.encode() + b"COMMIT\n")
    path.chmod(0o640)
    return path


def test_save_filtered_rules_keeps_the_old_file_when_the_listing_fails(tagged_rules, shims, capsys,
                                                                        old_user_rules):
    before = old_user_rules.read_bytes()
    shims.wrap("iptables-save")
    shims.fail(r"^iptables-save", status=3)

    assert Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas") == ""

    assert old_user_rules.read_bytes() == before
    [line] = printed(capsys)
    assert line.startswith("[ERRO] Falha ao listar regras: ") and "iptables-save" in line and "3" in line
    assert sorted(os.listdir(RULES_DIR)) == ["user.rules"]


def test_save_filtered_rules_keeps_the_old_file_without_iptables_save(tmp_path, monkeypatch, capsys,
                                                                       old_user_rules):
    before = old_user_rules.read_bytes()
    monkeypatch.setenv("PATH", str(tmp_path))

    assert Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas") == ""

    assert old_user_rules.read_bytes() == before
    [line] = printed(capsys)
    assert line.startswith("[ERRO] Falha ao listar regras: ") and "iptables-save" in line


def test_save_filtered_rules_rewrite_keeps_the_file_mode(old_user_rules):
    Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas")
    assert old_user_rules.read_bytes() == b"*filter\nCOMMIT\n"
    assert old_user_rules.stat().st_mode & 0o777 == 0o640


def test_save_filtered_rules_into_a_missing_directory_raises():
    os.rmdir(RULES_DIR)
    with pytest.raises(FileNotFoundError):
        Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas")


NOT_BARE = ["", ".", "..", "/etc/passwd", "../zul/peers.json", "sub/user.rules", "user.rules/", "user\0.rules",
            None]


@pytest.mark.parametrize("filename", NOT_BARE)
def test_save_filtered_rules_refuses_a_path_before_running_anything(shims, capsys, filename):
    shims.wrap("iptables-save")
    with pytest.raises(ValueError):
        Utils.save_filtered_rules("fenx-user", filename, "Regras customizadas")
    assert shims.calls() == []
    assert os.listdir(RULES_DIR) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("filename", NOT_BARE)
def test_read_and_clean_refuses_a_path(capsys, filename):
    (RULES_DIR / "user.rules").write_text("*filter\nCOMMIT\n")
    with pytest.raises(ValueError):
        Utils.read_and_clean(filename)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------------------
# read_and_clean


@pytest.mark.parametrize("content, cleaned", [
    (b"*filter\nCOMMIT\n", ""),
    (b"*filter\n" + (DEFAULT_22 + DEFAULT_80).encode() + b"COMMIT\n", DEFAULT_22 + DEFAULT_80.rstrip("\n")),
    (b"*filter\r\n-A INPUT -j ACCEPT\r\n-A INPUT -j DROP\rCOMMIT\r\n", "-A INPUT -j ACCEPT\n-A INPUT -j DROP"),
    (b"", ""),
    (b" \t\n*filter\n\f\v", ""),
])
def test_read_and_clean_returns_the_rule_lines_without_the_frame(capsys, content, cleaned):
    (RULES_DIR / "default.rules").write_bytes(content)
    assert Utils.read_and_clean("default.rules") == cleaned
    assert capsys.readouterr().out == ""


def test_read_and_clean_of_a_saved_file_gives_its_rules(tagged_rules):
    Utils.save_filtered_rules("fenx-default", "default.rules", "Regras default")
    assert Utils.read_and_clean("default.rules") == DEFAULT_22 + DEFAULT_80.rstrip("\n")


def test_read_and_clean_of_a_missing_file_raises():
    with pytest.raises(FileNotFoundError):
        Utils.read_and_clean("default.rules")


# ---------------------------------------------------------------------------------------
# load_user_rules

USER_FILE = RULES_DIR / "user.rules"
USER_RULE = "-A INPUT -p tcp -m tcp --dport 9999 -m comment --comment fenx-user -j ACCEPT"


def test_load_user_rules_without_a_file(shims, capsys):
    shims.wrap("iptables-restore")
    assert Utils.load_user_rules() is False
    assert printed(capsys) == ["[INFO] Arquivo user.rules não encontrado"]
    assert shims.calls() == []


@pytest.mark.parametrize("content", [b"*filter\nCOMMIT\n", b"", b" \n\t \n", b"\n*filter\nCOMMIT\n\n",
                                     b"*filter\r\nCOMMIT\r\n", b"*filter\rCOMMIT\r"])
def test_load_user_rules_without_rules_runs_nothing(shims, capsys, content):
    USER_FILE.write_bytes(content)
    shims.wrap("iptables-restore")
    assert Utils.load_user_rules() is False
    assert printed(capsys) == ["[INFO] Nenhuma regra customizada"]
    assert shims.calls() == []


def test_load_user_rules_adds_the_rules_to_those_present(shims, capsys):
    run("iptables", "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT")
    USER_FILE.write_text(f"*filter\n{USER_RULE}\nCOMMIT\n")
    shims.wrap("iptables-restore")

    assert Utils.load_user_rules() is True
    assert Utils.load_user_rules() is True

    assert shims.calls() == [["iptables-restore", "-n", str(USER_FILE)]] * 2
    assert input_rules(policy=False) == ["-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT", USER_RULE, USER_RULE]
    assert printed(capsys) == ["[INFO] Regras customizadas carregadas"] * 2


def test_saved_user_rules_load_back(tagged_rules):
    Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas")
    run("iptables", "-F")

    assert Utils.load_user_rules() is True
    assert input_rules(policy=False) == [USER_LONG.rstrip("\n")]


def test_load_user_rules_reports_a_failed_restore(capsys):
    USER_FILE.write_text("*filter\n-A INPUT -j NOSUCHTARGET\nCOMMIT\n")

    assert Utils.load_user_rules() is False

    failed, refused = printed(capsys)
    assert failed.startswith("[ERRO] Falha ao carregar user.rules: ") and "iptables-restore" in failed
    assert refused.startswith("[ERRO] Regra de user.rules recusada: '-A INPUT -j NOSUCHTARGET': ")
    assert input_rules(policy=False) == []


@pytest.mark.parametrize("left_out", [
    ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]", ":MINE - [0:0]", "-P INPUT ACCEPT", "-A FORWARD -j ACCEPT",
    "-I INPUT 1 -j ACCEPT", "-A MINE -j ACCEPT", "-F INPUT",
])
def test_load_user_rules_restores_only_rules_of_chain_input(shims, capsys, left_out):
    run("iptables", "-P", "INPUT", "DROP")
    USER_FILE.write_text(f"*filter\n{left_out}\n{USER_RULE}\nCOMMIT\n")
    shims.wrap("iptables-restore")

    assert Utils.load_user_rules() is True

    assert printed(capsys) == [f"[WARN] Linha ignorada em user.rules: {left_out!r}",
                               "[INFO] Regras customizadas carregadas"]
    assert input_rules() == ["-P INPUT DROP", USER_RULE]
    assert run("iptables", "-S", "FORWARD").stdout == "-P FORWARD ACCEPT\n"
    assert shims.calls() == [["iptables-restore", "-n"]]


def test_load_user_rules_leaves_out_other_tables(capsys):
    USER_FILE.write_text(f"*nat\n-A INPUT -j ACCEPT\nCOMMIT\n*filter\n# mine\n\n{USER_RULE}\nCOMMIT\n")

    assert Utils.load_user_rules() is True

    assert printed(capsys) == ["[WARN] Linha ignorada em user.rules: '*nat'",
                               "[WARN] Linha ignorada em user.rules: '-A INPUT -j ACCEPT'",
                               "[INFO] Regras customizadas carregadas"]
    assert input_rules(policy=False) == [USER_RULE]
    assert run("iptables-save", "-t", "nat").stdout.count("-A ") == 0


def test_load_user_rules_of_policies_alone_runs_nothing(shims, capsys):
    USER_FILE.write_text("*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n")
    shims.wrap("iptables-restore")

    assert Utils.load_user_rules() is False

    assert printed(capsys) == ["[WARN] Linha ignorada em user.rules: ':INPUT ACCEPT [0:0]'",
                               "[INFO] Nenhuma regra customizada"]
    assert shims.calls() == []


def user_rule(port, *matches):
    return f"-A INPUT -p tcp {' '.join(matches) + ' ' if matches else ''}-m tcp --dport {port} " \
           "-m comment --comment fenx-user -j ACCEPT"


# The second rule names a set that is not there (yet).
BEFORE, MISSING_SET, AFTER = user_rule(7001), user_rule(7002, "-m set --match-set later src"), user_rule(7003)


def save_user_rules():
    Utils.save_filtered_rules("fenx-user", "user.rules", "Regras customizadas")
    return USER_FILE.read_text()


UNLOADED = RULES_DIR / ".user.rules.unloaded"


def frame(*rules, end="\n"):
    """A rules file of `rules`, every line ended by `end`."""
    return "".join(line + end for line in ["*filter", *rules, "COMMIT"])


def user_file(*rules, end="\n"):
    USER_FILE.write_bytes(frame(*rules, end=end).encode())


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_a_user_rule_that_cannot_load_keeps_no_other_out_and_stays_in_place(capsys, end):
    user_file(BEFORE, MISSING_SET, AFTER, end=end)

    assert Utils.load_user_rules() is False

    failed, refused = printed(capsys)
    assert failed.startswith("[ERRO] Falha ao carregar user.rules: ")
    assert refused.startswith(f"[ERRO] Regra de user.rules recusada: {MISSING_SET!r}: ") and "later" in refused
    assert input_rules(policy=False) == [BEFORE, AFTER]

    # Every save keeps it where it stood, until a load restores it.
    assert save_user_rules() == frame(BEFORE, MISSING_SET, AFTER)
    assert save_user_rules() == frame(BEFORE, MISSING_SET, AFTER)

    run("iptables", "-F")
    run("ipset", "create", "later", "hash:net")
    assert Utils.load_user_rules() is True
    assert input_rules(policy=False) == [BEFORE, MISSING_SET, AFTER]
    assert not UNLOADED.exists()
    run("iptables", "-D", "INPUT", *MISSING_SET.split()[2:])
    # Loaded once, it is a live rule like the others: deleting it takes it out of the file.
    assert save_user_rules() == frame(BEFORE, AFTER)


@pytest.mark.parametrize("content", [
    f"*filter\r\n{BEFORE}\r\n{AFTER}\r\nCOMMIT\r\n",
    f"*filter\r{BEFORE}\r{AFTER}\rCOMMIT\r",
    f"*filter\r\n{BEFORE}\r{AFTER}\nCOMMIT",
    f"*filter\r\r\n{BEFORE}\r\r{AFTER}\r\n\r\nCOMMIT\r\n",
], ids=["crlf", "cr", "mixed", "blank-lines"])
def test_user_rules_with_other_line_ends_load_their_rules(shims, capsys, content):
    USER_FILE.write_bytes(content.encode())
    shims.wrap("iptables-restore")

    assert Utils.load_user_rules() is True

    assert printed(capsys) == ["[INFO] Regras customizadas carregadas"]
    assert input_rules(policy=False) == [BEFORE, AFTER]
    # Handed over as the rules alone: the tool itself reads a carriage return as part of a word.
    assert shims.calls() == [["iptables-restore", "-n"]]
    assert not UNLOADED.exists()


def test_a_cr_file_says_what_it_leaves_out(capsys):
    USER_FILE.write_bytes(f"*filter\r:INPUT DROP [0:0]\r{BEFORE}\rCOMMIT\r"
                          "*nat\r-A INPUT -j ACCEPT\rCOMMIT\r".encode())

    assert Utils.load_user_rules() is True

    assert printed(capsys) == ["[WARN] Linha ignorada em user.rules: ':INPUT DROP [0:0]'",
                               "[WARN] Linha ignorada em user.rules: '*nat'",
                               "[WARN] Linha ignorada em user.rules: '-A INPUT -j ACCEPT'",
                               "[INFO] Regras customizadas carregadas"]
    assert input_rules() == ["-P INPUT ACCEPT", BEFORE]


# Twelve rules, those at the given places naming a set that is not there.
@pytest.mark.parametrize("refused", [
    {0}, {11}, {5, 6}, {0, 1, 10, 11}, {0, 3, 4, 8}, set(range(12)),
], ids=["first", "last", "adjacent", "both-ends", "scattered", "all"])
def test_the_refused_rules_are_found_among_many(shims, capsys, refused):
    rules = [user_rule(8000 + i, "-m set --match-set later src") if i in refused else user_rule(8000 + i)
             for i in range(12)]
    user_file(*rules)
    shims.wrap("iptables-restore")

    assert Utils.load_user_rules() is False

    lines = printed(capsys)
    assert lines[0].startswith("[ERRO] Falha ao carregar user.rules: ")
    assert [line.split(": ")[1] for line in lines[1:]] == [repr(rules[i]) for i in sorted(refused)]
    assert all("later" in line for line in lines[1:])
    assert input_rules(policy=False) == [rule for i, rule in enumerate(rules) if i not in refused]
    # A save gives the user's file back as it was.
    assert save_user_rules() == USER_FILE.read_text() == frame(*rules)


def test_one_refused_rule_among_many_costs_few_restores(shims, capsys):
    rules = [user_rule(8000 + i) for i in range(64)]
    rules[40] = user_rule(8040, "-m set --match-set later src")
    user_file(*rules)
    shims.wrap("iptables-restore")

    assert Utils.load_user_rules() is False

    assert input_rules(policy=False) == rules[:40] + rules[41:]
    # One restore per rule would be 65.
    assert len(shims.calls()) < 20


@pytest.mark.parametrize("hangs", ["every-restore", "the-runs"])
def test_a_hung_restore_is_searched_no_further_and_loses_no_rule(shims, tmp_path, capsys, monkeypatch, hangs):
    """A restore killed at the tools' time limit judged nothing: the rules wait, all of them kept,
    for the next load, and no search meets the hung tool again and again."""
    monkeypatch.setattr(fenx, "TOOL_TIMEOUT_S", 0.5)
    rules = [user_rule(8000 + i) for i in range(8)]
    rules[5] = user_rule(8005, "-m set --match-set later src")
    user_file(*rules)
    fifo = tmp_path / "hang"
    os.mkfifo(fifo)
    shims.wrap("iptables-restore")
    if hangs == "every-restore":
        shims.hold(r"^iptables-restore", fifo)
    else:
        # The whole file is refused; the first run of the search hangs.
        shims.hold(r"^iptables-restore -n$", fifo)
        shims.fail(r"^iptables-restore -n /")

    assert Utils.load_user_rules() is False

    restores = shims.calls("iptables-restore")
    assert len(restores) == (1 if hangs == "every-restore" else 2)
    assert printed(capsys)[0].startswith("[ERRO] Falha ao carregar user.rules: ")
    assert input_rules(policy=False) == []
    # Nothing of the user's file is lost at the next save.
    shims.recover()
    assert save_user_rules() == frame(*rules)


def test_rules_added_after_a_load_stay_after_the_refused_ones(capsys):
    user_file(MISSING_SET, BEFORE)
    Utils.load_user_rules()
    added = user_rule(7009)
    run("iptables", *added.split())

    assert save_user_rules() == frame(MISSING_SET, BEFORE, added)


def test_identical_rules_keep_the_refused_one_between_them(capsys):
    user_file(BEFORE, AFTER, BEFORE, MISSING_SET, AFTER)
    Utils.load_user_rules()

    assert save_user_rules() == frame(BEFORE, AFTER, BEFORE, MISSING_SET, AFTER)


def test_a_refused_rule_whose_place_is_gone_goes_after_the_others(capsys):
    user_file(BEFORE, MISSING_SET, AFTER)
    Utils.load_user_rules()
    run("iptables", "-D", "INPUT", *BEFORE.split()[2:])

    assert save_user_rules() == frame(AFTER, MISSING_SET)


def test_a_record_without_places_puts_its_rules_after_the_others(capsys):
    # As a load recorded its refused rules before it kept their places.
    UNLOADED.write_text(frame(MISSING_SET))
    user_file(BEFORE, MISSING_SET, AFTER)
    for rule in (BEFORE, AFTER):
        run("iptables", *rule.split())

    assert save_user_rules() == frame(BEFORE, AFTER, MISSING_SET)


@pytest.mark.parametrize("change", ["taken-out-of-the-file", "live-again"])
def test_a_refused_rule_no_longer_unloaded_leaves_the_record(capsys, change):
    user_file(BEFORE, MISSING_SET)
    Utils.load_user_rules()
    if change == "taken-out-of-the-file":
        user_file(BEFORE)
        expected = [BEFORE]
    else:
        run("ipset", "create", "later", "hash:net")
        run("iptables", *MISSING_SET.split())
        expected = [BEFORE, MISSING_SET]

    assert save_user_rules() == frame(*expected)
    assert not UNLOADED.exists()
    # Nothing brings it back once it is gone from the live rules.
    run("iptables", "-F")
    run("iptables", *BEFORE.split())
    assert save_user_rules() == frame(BEFORE)


def test_the_record_keeps_the_refused_rules_still_in_the_file(capsys):
    third = user_rule(7004, "-m set --match-set other src")
    user_file(BEFORE, MISSING_SET, AFTER, third)
    Utils.load_user_rules()
    user_file(BEFORE, AFTER, third)

    assert save_user_rules() == frame(BEFORE, AFTER, third)
    assert save_user_rules() == frame(BEFORE, AFTER, third)
    # Written back by hand, the rule that left the file is no longer one the load missed.
    user_file(BEFORE, MISSING_SET, AFTER, third)
    assert save_user_rules() == frame(BEFORE, AFTER, third)


def test_load_user_rules_without_iptables_restore_raises(tmp_path, monkeypatch):
    USER_FILE.write_text(frame(USER_RULE))
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        Utils.load_user_rules()
