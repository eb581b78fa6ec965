"""Saved sets, the new-client test, and listing and emptying live sets."""
import os
import subprocess

import pytest

from fenx.utils.morvane import Utils
from helpers import RULES_FILE, SETS_FILE, listed_members, make_set, printed, run

# ---------------------------------------------------------------------------------------
# save_ipsets


def test_save_ipsets_without_sets_writes_an_empty_file(capsys):
    assert Utils.save_ipsets() is True
    assert SETS_FILE.read_bytes() == b""
    assert capsys.readouterr().out == ""


def test_save_ipsets_writes_what_ipset_save_prints(shims, capsys):
    make_set("edges", "10.0.0.1", "10.1.0.0/16")
    make_set("peers")
    SETS_FILE.write_text("stale\n")
    SETS_FILE.chmod(0o640)
    shims.wrap("ipset", "sh")

    assert Utils.save_ipsets() is True

    assert shims.calls() == [["ipset", "save"]]
    assert SETS_FILE.read_bytes() == subprocess.run(["ipset", "save"], check=True, capture_output=True).stdout
    assert SETS_FILE.stat().st_mode & 0o777 == 0o640
    assert capsys.readouterr().out == ""


@pytest.fixture
def old_sets_file():
    SETS_FILE.write_text("create edges hash:net family inet\nadd edges 10.0.0.1\n")
    return SETS_FILE.read_bytes()


def test_save_ipsets_failure_keeps_the_old_file(shims, capsys, old_sets_file):
    make_set("edges", "10.9.9.9")
    shims.wrap("ipset")
    shims.fail(r"^ipset save$", status=5, stdout="create half")

    assert Utils.save_ipsets() is False

    assert SETS_FILE.read_bytes() == old_sets_file
    assert os.listdir(SETS_FILE.parent) == ["ipset.sets"]
    [line] = printed(capsys)
    assert line.startswith("Erro ao salvar IPSets: ") and "ipset" in line and "5" in line


def test_save_ipsets_without_ipset_keeps_the_old_file(tmp_path, monkeypatch, capsys, old_sets_file):
    monkeypatch.setenv("PATH", str(tmp_path))

    assert Utils.save_ipsets() is False

    assert SETS_FILE.read_bytes() == old_sets_file
    [line] = printed(capsys)
    assert line.startswith("Erro ao salvar IPSets: ") and "ipset" in line


def test_save_ipsets_into_a_missing_directory_reports(capsys):
    os.rmdir(SETS_FILE.parent)
    assert Utils.save_ipsets() is False
    assert printed(capsys)[0].startswith("Erro ao salvar IPSets: ")


# ---------------------------------------------------------------------------------------
# check_new_client


@pytest.mark.parametrize("sets, rules, expected", [
    pytest.param(None, None, True, id="both-missing"),
    pytest.param(b"create x hash:net\n", None, True, id="rules-missing"),
    pytest.param(None, b"*filter\nCOMMIT\n", True, id="sets-missing"),
    pytest.param(b"", b"", True, id="both-empty"),
    pytest.param(b"", b"*filter\nCOMMIT\n", False, id="empty-sets-and-empty-frame"),
    pytest.param(b"create x hash:net\n", b"", False, id="saved-sets"),
])
def test_check_new_client(capsys, sets, rules, expected):
    if sets is not None:
        SETS_FILE.write_bytes(sets)
    if rules is not None:
        RULES_FILE.write_bytes(rules)
    assert Utils.check_new_client() is expected
    assert capsys.readouterr().out == ""


def test_check_new_client_with_saved_sets_does_not_read_the_rules_file():
    SETS_FILE.write_text("create x hash:net\n")
    RULES_FILE.mkdir()
    assert Utils.check_new_client() is False


def test_check_new_client_propagates_an_unreadable_file():
    SETS_FILE.write_bytes(b"")
    RULES_FILE.mkdir()
    with pytest.raises(IsADirectoryError):
        Utils.check_new_client()


# ---------------------------------------------------------------------------------------
# verify_and_list_ipset


def test_verify_and_list_ipset_returns_the_whole_listing(capsys):
    make_set("edges", "10.0.0.1")
    listing = Utils.verify_and_list_ipset("edges")
    assert listing == run("ipset", "list", "edges").stdout
    assert listing.startswith("Name: edges\n") and "Members:\n10.0.0.1\n" in listing
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("existing, block", [
    ([], "edges"),
    (["origin-peers"], "peers"),
    (["peers"], "Peers"),
])
def test_verify_and_list_ipset_of_a_missing_set(shims, capsys, existing, block):
    for name in existing:
        make_set(name)
    shims.wrap("ipset")

    assert Utils.verify_and_list_ipset(block) is None

    assert printed(capsys) == [f"O conjunto '{block}' não existe."]
    assert shims.calls() == [["ipset", "list", "-name"]]


@pytest.mark.parametrize("failing", [r"^ipset list -name$", r"^ipset list edges$"])
def test_verify_and_list_ipset_reports_a_failed_listing(shims, capsys, failing):
    make_set("edges")
    shims.wrap("ipset")
    shims.fail(failing, status=6)

    assert Utils.verify_and_list_ipset("edges") is None
    assert Utils.clear_rules_for_block("edges") is None

    lines = printed(capsys)
    assert len(lines) == 2 and lines[0] == lines[1]
    assert lines[0].startswith("Erro ao executar o comando ipset: ") and "6" in lines[0]
    assert not [call for call in shims.calls() if call[1] == "del"]


# ---------------------------------------------------------------------------------------
# clear_rules_for_block


def deletes(shims):
    return [call for call in shims.calls("ipset") if call[1] == "del"]


def test_clear_rules_for_block_empties_the_set_and_keeps_it(shims, capsys):
    make_set("peers", "10.0.0.1", "10.1.0.0/16")
    run("iptables", "-A", "INPUT", "-m", "set", "--match-set", "peers", "src", "-j", "ACCEPT")
    listed = listed_members("peers")
    shims.wrap("ipset")

    assert Utils.clear_rules_for_block("peers") is None

    assert deletes(shims) == [["ipset", "del", "peers", member] for member in listed]
    assert sorted(listed) == ["10.0.0.1", "10.1.0.0/16"]
    assert listed_members("peers") == []
    assert "-A INPUT -m set --match-set peers src -j ACCEPT" in run("iptables", "-S").stdout
    assert printed(capsys) == ["Members for block peers cleared successfully."]


def test_clear_rules_for_block_of_a_missing_set(shims, capsys):
    make_set("origin-peers", "10.0.0.1")
    shims.wrap("ipset")

    assert Utils.clear_rules_for_block("peers") is None

    assert shims.calls() == [["ipset", "list", "-name"]]
    assert printed(capsys) == ["O conjunto 'peers' não existe."]
    assert listed_members("origin-peers") == ["10.0.0.1"]


def test_clear_rules_for_block_of_an_empty_set(shims, capsys):
    make_set("edges")
    shims.wrap("ipset")

    Utils.clear_rules_for_block("edges")

    assert deletes(shims) == []
    assert printed(capsys) == ["No members found in block edges."]


def test_clear_rules_for_block_passes_a_timeout_member_whole(shims, capsys):
    make_set("edges", "10.0.0.1", options=("timeout", "600"))
    [member] = listed_members("edges")
    assert member.startswith("10.0.0.1 timeout ")
    shims.wrap("ipset")

    Utils.clear_rules_for_block("edges")

    [delete] = deletes(shims)
    assert delete[:3] == ["ipset", "del", "edges"] and delete[3].startswith("10.0.0.1 timeout ")
    assert len(delete) == 4
    assert [line.split()[0] for line in listed_members("edges")] == ["10.0.0.1"]
    assert printed(capsys) == ["Members for block edges cleared successfully."]


@pytest.mark.parametrize("listing, expected_deletes, message", [
    ("Name: edges\nType: hash:net\n", [], "No Members section found in the output for block edges."),
    ("Name: edges\nMembers:\n\n   \n", [], "No members found in block edges."),
    ("Name: edges\nMembers:\n\n  10.0.0.1  \n\n\t10.2.0.0/16\n\n", ["10.0.0.1", "10.2.0.0/16"],
     "Members for block edges cleared successfully."),
    ("Members: 10.0.0.1\nMembers:\n10.0.0.2\n", ["10.0.0.1", "Members:", "10.0.0.2"],
     "Members for block edges cleared successfully."),
])
def test_clear_rules_for_block_reads_members_after_the_marker(shims, capsys, listing, expected_deletes,
                                                              message):
    make_set("edges")
    shims.wrap("ipset")
    shims.fail(r"^ipset list edges$", status=0, stdout=listing)

    Utils.clear_rules_for_block("edges")

    assert deletes(shims) == [["ipset", "del", "edges", member] for member in expected_deletes]
    assert printed(capsys) == [message]


def test_clear_rules_for_block_goes_on_after_a_failed_delete(shims, capsys):
    make_set("edges", "10.0.0.1", "10.0.0.2", "10.0.0.3")
    listed = listed_members("edges")
    shims.wrap("ipset")
    shims.fail(r"^ipset del edges " + listed[0].replace(".", r"\.") + "$", status=1)

    Utils.clear_rules_for_block("edges")

    assert deletes(shims) == [["ipset", "del", "edges", member] for member in listed]
    assert listed_members("edges") == [listed[0]]
    assert printed(capsys) == ["Members for block edges cleared successfully."]
