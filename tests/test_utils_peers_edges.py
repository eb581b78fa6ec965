"""Peers and edges into the ipset list files, the peers file writer and the edges file, and the writers of
the ipset list file together: concurrent writers, links and failed writes."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from fenx.utils.morvane import Utils
from helpers import (
    EDGES,
    IPSET_DISTRIBUTION_JSON,
    IPSET_EDGES_JSON,
    IPSET_JSON,
    PEERS,
    VOD_EDGES,
    VOD_JSON,
    members,
    port_entry,
    printed,
    set_entry,
    write,
)

# What the ipset list file's directory holds after a writer ran: the file alone, no temporary
# file and no lock file (the firewall lock guards every writer of a store).
LIST_FILE_ALONE = ["ipset.json"]


@pytest.fixture
def disk_full(monkeypatch):
    """Every fsync fails as on a full disk: no file can be rewritten."""
    def refuse(fd):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "fsync", refuse)


# ---------------------------------------------------------------------------------------
# add_peers_rules


def test_add_peers_rules_worked_example(capsys):
    write(IPSET_JSON, {
        "list": [set_entry("edges", ["10.8.0.1"]),
                 set_entry("peers", ["10.0.0.99"], [port_entry(5000)])],
        "version": 2,
    }, indent=2)
    write(PEERS, [
        {"host": "a.example", "ips": ["10.0.0.1", "10.0.0.2"], "port": 5000, "token": "t1"},
        {"host": "b.example", "ips": [], "port": 6000, "token": "t2"},
        {"host": "c.example", "ips": ["10.0.0.2"], "port": 6000, "token": "t3"},
    ], indent=2)

    assert Utils.add_peers_rules() is None

    assert IPSET_JSON.read_bytes() == (
        b'{"list": [{"name": "edges", "type": "hash:net", "values": ["10.8.0.1"], "ssh": []}, '
        b'{"name": "peers", "type": "hash:net", "values": ["10.0.0.1", "10.0.0.2", "10.0.0.2"], '
        b'"ssh": [{"dstport": 5000, "target": "ACCEPT", "protocol": "tcp"}, '
        b'{"dstport": 6000, "target": "ACCEPT", "protocol": "tcp"}]}]}')
    # A peer without addresses gives no host name to the set entry: the set would refuse it.
    assert capsys.readouterr().out == "[WARN] Endereço inválido ignorado: 'b.example'\n"


@pytest.mark.parametrize("entries, peers, expected", [
    pytest.param(
        [set_entry("edges", ["10.8.0.1"])],
        [{"ips": ["10.0.0.1"], "port": 5000}],
        [set_entry("edges", ["10.8.0.1"])],
        id="no-peers-entry-still-rewritten"),
    pytest.param(
        [set_entry("peers", ["10.0.0.1", "10.0.0.7"], [port_entry(4000)])],
        [{"ips": ["10.0.0.1"], "port": 5000}, {"ips": ["10.0.0.3"], "port": 5000}],
        [set_entry("peers", ["10.0.0.1", "10.0.0.3"], [port_entry(4000), port_entry(5000)])],
        id="gone-peers-leave-values-one-entry-per-port-old-port-stays"),
    pytest.param(
        [set_entry("peers", [], [port_entry("5000")])],
        [{"ips": ["10.0.0.1"], "port": 5000}],
        [set_entry("peers", ["10.0.0.1"], [port_entry("5000"), port_entry(5000)])],
        id="text-port-is-another-port"),
    pytest.param(
        [set_entry("peers", [], [{"dstport": 5000, "target": "DROP", "protocol": "udp"}])],
        [{"ips": ["10.0.0.1"], "port": 5000}],
        [set_entry("peers", ["10.0.0.1"], [{"dstport": 5000, "target": "DROP", "protocol": "udp"}])],
        id="only-the-port-is-compared"),
    pytest.param(
        [set_entry("peers", [], [port_entry(5000.0), port_entry([6000])])],
        [{"ips": ["10.0.0.1"], "port": 5000}, {"ips": ["10.0.0.2"], "port": [6000]},
         {"ips": ["10.0.0.3"], "port": 7000}],
        [set_entry("peers", ["10.0.0.1", "10.0.0.2", "10.0.0.3"],
                   [port_entry(5000.0), port_entry([6000]), port_entry(7000)])],
        id="ports-compare-as-json-values-of-any-shape"),
    pytest.param(
        [set_entry("peers", [], [port_entry(5000)]), set_entry("edges", []), set_entry("peers", [])],
        [{"ips": ["10.0.0.1"], "port": 5000}, {"ips": [], "host": "h.example", "port": 6000}],
        [set_entry("peers", ["10.0.0.1", "10.0.0.1"],
                   [port_entry(5000), port_entry(5000), port_entry(6000)]),
         set_entry("edges", []),
         set_entry("peers", ["10.0.0.1", "10.0.0.1"],
                   [port_entry(5000), port_entry(6000)])],
        id="two-peers-entries-share-every-collected-port"),
    pytest.param(
        [{"name": "peers", "type": "hash:net", "ssh": []}],
        [{"ips": ["10.0.0.1"], "port": 5000}],
        [{"name": "peers", "type": "hash:net", "ssh": [port_entry(5000)], "values": ["10.0.0.1"]}],
        id="missing-values-key-comes-last"),
])
def test_add_peers_rules_rewrites_the_peers_entry(capsys, entries, peers, expected):
    write(IPSET_JSON, {"list": entries}, indent=2)
    write(PEERS, peers, indent=2)

    Utils.add_peers_rules()

    assert IPSET_JSON.read_text() == json.dumps({"list": expected})
    assert "\n" not in IPSET_JSON.read_text()
    assert all(line.startswith("[WARN] Endereço inválido ignorado: ")
               for line in capsys.readouterr().out.splitlines())


# Stored values the "peers" set would refuse, and canonical forms. The rebuild puts every
# value of the entry into the set, so one refused value would fail every rebuild after it.
@pytest.mark.parametrize("stored, values", [
    pytest.param(["1.2.3.4/0", "10.0.0.1"], ["10.0.0.1"], id="prefix-0"),
    pytest.param(["0.0.0.0/0"], [], id="everything"),
    pytest.param(["10.0.0.0/255.0.0.0", "10.0.0.0/0.0.0.255"], [], id="masks"),
    pytest.param(["fd00::1", "10.9.9.300", "-exist", "10.0.0.1 "], [], id="no-ipv4-address"),
    pytest.param(["10.2.0.5/24", "10.2.0.9/32"], ["10.2.0.0/24", "10.2.0.9"], id="canonical"),
])
def test_add_peers_rules_skips_what_the_set_refuses(capsys, stored, values):
    write(IPSET_JSON, {"list": [set_entry("peers", [])]}, indent=None)
    write(PEERS, [{"host": "a.example", "ips": stored, "port": 5000},
                  {"host": "v6-only.example", "ips": [], "port": 5000}], indent=None)

    Utils.add_peers_rules()

    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == values
    kept = {"10.0.0.1", "10.2.0.5/24", "10.2.0.9/32"}
    assert capsys.readouterr().out.splitlines() == [
        f"[WARN] Endereço inválido ignorado: {value!r}" for value in stored + ["v6-only.example"]
        if value not in kept]


def test_add_peers_rules_escapes_non_ascii():
    write(IPSET_JSON, {"list": [set_entry("peers", []), set_entry("conexão", ["10.0.0.5"])]}, indent=None)
    write(PEERS, [{"ips": ["10.0.0.1"], "port": 5000}], indent=2)

    Utils.add_peers_rules()

    assert b'"name": "conex\\u00e3o"' in IPSET_JSON.read_bytes()
    assert IPSET_JSON.read_bytes().isascii()


def test_add_peers_rules_keeps_the_file_mode():
    write(IPSET_JSON, {"list": [set_entry("peers", [])]}, indent=2)
    IPSET_JSON.chmod(0o640)
    write(PEERS, [{"ips": ["10.0.0.1"], "port": 5000}], indent=2)

    Utils.add_peers_rules()

    assert IPSET_JSON.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("peers", ["[ ]", "[]"])
def test_add_peers_rules_with_no_peers_does_not_open_the_list_file(capsys, peers):
    PEERS.write_text(peers)
    assert Utils.add_peers_rules() is None
    assert not IPSET_JSON.exists()
    assert capsys.readouterr().out == ""


def test_add_peers_rules_without_a_peers_file_reports(capsys):
    IPSET_JSON.write_text("{}")
    Utils.add_peers_rules()
    [line] = printed(capsys)
    assert str(PEERS) in line
    assert IPSET_JSON.read_text() == "{}"


@pytest.mark.parametrize("content, reported", [("{}", False), ("[]", False), ("", True), ('{"list": [', True)])
def test_add_peers_rules_writes_nothing_for_an_empty_or_unparsable_list_file(capsys, content, reported):
    IPSET_JSON.write_text(content)
    write(PEERS, [{"ips": ["10.0.0.1"], "port": 5000}], indent=2)

    Utils.add_peers_rules()

    assert IPSET_JSON.read_text() == content
    assert len(printed(capsys)) == (1 if reported else 0)


@pytest.mark.parametrize("peers, ipset_json, error", [
    ("[{", {"list": [set_entry("peers", [])]}, json.JSONDecodeError),
    ('[{"ips": ["10.0.0.1"]}]', {"list": [set_entry("peers", [])]}, KeyError),
    ('[{"port": 5000}]', {"list": [set_entry("peers", [])]}, KeyError),
    ('[{"ips": ["10.0.0.1"], "port": 5000}]', {"list": [{"type": "hash:net"}]}, KeyError),
    ('[{"ips": ["10.0.0.1"], "port": 5000}]', {"lists": []}, KeyError),
    ("null", {"list": []}, TypeError),
    ('[{"ips": ["10.0.0.1"], "port": 5000}]', None, FileNotFoundError),
])
def test_add_peers_rules_propagates_shape_errors_and_keeps_the_file(peers, ipset_json, error):
    PEERS.write_text(peers)
    if ipset_json is not None:
        write(IPSET_JSON, ipset_json, indent=2)
    before = IPSET_JSON.read_bytes() if ipset_json is not None else None

    with pytest.raises(error):
        Utils.add_peers_rules()

    assert (IPSET_JSON.read_bytes() if IPSET_JSON.exists() else None) == before


def test_add_peers_rules_write_failure_keeps_the_old_file(disk_full, capsys):
    write(IPSET_JSON, {"list": [set_entry("peers", ["10.0.0.99"])]}, indent=2)
    before = IPSET_JSON.read_bytes()
    write(PEERS, [{"ips": ["10.0.0.1"], "port": 5000}], indent=2)

    assert Utils.add_peers_rules() is None

    assert IPSET_JSON.read_bytes() == before
    assert sorted(os.listdir(IPSET_JSON.parent)) == LIST_FILE_ALONE
    [line] = printed(capsys)
    assert "No space left on device" in line


# ---------------------------------------------------------------------------------------
# write_file and checkIsBlankFile


def test_write_file_creates_a_private_file():
    assert Utils.write_file(str(PEERS)) is None
    assert PEERS.read_bytes() == b"[ ]"
    assert PEERS.stat().st_mode & 0o777 == 0o600


def test_write_file_rewrite_keeps_the_mode():
    PEERS.write_text('[{"host": "a", "token": "secret"}]')
    PEERS.chmod(0o640)

    Utils.write_file(str(PEERS))

    assert PEERS.read_bytes() == b"[ ]"
    assert PEERS.stat().st_mode & 0o777 == 0o640


def test_write_file_in_a_missing_directory_reports(capsys):
    path = Path("/usr/local/etc/nowhere/peers.json")
    assert Utils.write_file(str(path)) is None
    assert len(printed(capsys)) == 1
    assert not path.parent.exists()


def test_write_file_failure_keeps_the_old_file(disk_full, capsys):
    PEERS.write_text('[{"host": "a"}]')
    Utils.write_file(str(PEERS))
    assert PEERS.read_text() == '[{"host": "a"}]'
    assert "No space left on device" in capsys.readouterr().out


@pytest.mark.parametrize("content, blank", [(b"", True), (b"[ ]", False), (b" ", False), (b"\n", False)])
def test_check_is_blank_file(content, blank):
    PEERS.write_bytes(content)
    assert Utils.checkIsBlankFile(str(PEERS)) is blank


def test_check_is_blank_file_of_a_missing_file_raises():
    with pytest.raises(FileNotFoundError):
        Utils.checkIsBlankFile(str(PEERS))


# ---------------------------------------------------------------------------------------
# get_edge_file_path and add_edge_rules

VOD_MODES = [("vod", "10.0.0.9"), "vod", ["vod", ""]]
ZUL_MODES = [("origin", "10.0.0.9"), ("edge", "10.0.0.9"), "distribution", "", None, ("Vod", "")]


@pytest.mark.parametrize("mode, path", [(m, str(VOD_EDGES)) for m in VOD_MODES] +
                         [(m, str(EDGES)) for m in ZUL_MODES])
def test_get_edge_file_path(mode, path):
    assert Utils.get_edge_file_path(mode) == path


def edge(host, port=8080):
    return {"id": host, "name": f"edge-{host}", "host": host, "port": port}


def edge_commands(*hosts):
    calls = []
    for host in hosts:
        calls += [["ipset", "create", "edges", "hash:net", "-exist"], ["ipset", "add", "edges", host, "-exist"]]
    return calls


@pytest.mark.parametrize("mode, chosen", [(m, "vod") for m in VOD_MODES] + [(m, "zul") for m in ZUL_MODES])
def test_add_edge_rules_chooses_the_files_by_mode(shims, mode, chosen):
    write(EDGES, [edge("10.7.0.1")], indent=2)
    write(VOD_EDGES, [edge("10.7.0.2")], indent=2)
    for path in (IPSET_JSON, VOD_JSON, IPSET_EDGES_JSON, IPSET_DISTRIBUTION_JSON):
        path.write_text('{"list": []}')
    written, untouched = (VOD_JSON, IPSET_JSON) if chosen == "vod" else (IPSET_JSON, VOD_JSON)
    host = "10.7.0.2" if chosen == "vod" else "10.7.0.1"
    shims.wrap("ipset")

    assert Utils.add_edge_rules(mode) is None

    assert written.read_text() == (
        '{\n  "list": [\n    {\n      "name": "edges",\n      "type": "hash:net",\n      "values": [\n'
        f'        "{host}"\n      ],\n      "ssh": []\n    }}\n  ]\n}}')
    for path in (untouched, IPSET_EDGES_JSON, IPSET_DISTRIBUTION_JSON):
        assert path.read_text() == '{"list": []}'
    assert shims.calls() == edge_commands(host)
    assert members("edges") == [host]


def test_add_edge_rules_appends_one_new_entry_with_every_host(shims, capsys):
    write(IPSET_JSON, {"list": [set_entry("peers", ["10.0.0.1"], [port_entry(5000)])], "version": 2},
          indent=None)
    write(EDGES, [edge("10.7.0.1"), edge("10.7.0.2", 9000), edge("10.7.0.1", 9001)], indent=2)
    shims.wrap("ipset")

    Utils.add_edge_rules(("origin", ""))

    assert IPSET_JSON.read_text() == json.dumps({
        "list": [set_entry("peers", ["10.0.0.1"], [port_entry(5000)]),
                 set_entry("edges", ["10.7.0.1", "10.7.0.2"])],
        "version": 2}, indent=2)
    assert shims.calls() == edge_commands("10.7.0.1", "10.7.0.2", "10.7.0.1")
    assert members("edges") == ["10.7.0.1", "10.7.0.2"]
    assert capsys.readouterr().out == ""


def test_add_edge_rules_skips_a_stored_host_that_is_no_address(shims, capsys):
    # A hand-edited edges file: an edge is one host, never a name (which ipset would resolve)
    # nor a network.
    hosts = ["edge.example", "0.0.0.0/1", "10.7.0.0/24", "0.0.0.0", "10.7.0.300", "10.7.0.1"]
    write(IPSET_JSON, {"list": [set_entry("edges", ["10.7.0.9"])]}, indent=2)
    write(EDGES, [edge(host) for host in hosts], indent=2)
    shims.wrap("ipset")

    Utils.add_edge_rules("origin")

    assert json.loads(IPSET_JSON.read_text())["list"] == [set_entry("edges", ["10.7.0.9", "10.7.0.1"])]
    assert shims.calls() == edge_commands("10.7.0.1")
    assert members("edges") == ["10.7.0.1"]
    assert printed(capsys) == [f"[WARN] Endereço inválido ignorado: {host!r}" for host in hosts[:-1]]


def test_add_edge_rules_extends_only_the_first_edges_entry():
    first = {"name": "edges", "type": "list:set", "values": ["10.7.0.9", "10.7.0.1", "10.7.0.9"],
             "ssh": [port_entry(8080)], "note": "ação"}
    second = set_entry("edges", [])
    write(IPSET_JSON, {"list": [first, second]}, indent=2)
    write(EDGES, [edge("10.7.0.1"), edge("10.7.0.2")], indent=2)

    Utils.add_edge_rules("origin")

    expected = dict(first, values=["10.7.0.9", "10.7.0.1", "10.7.0.9", "10.7.0.2"])
    assert IPSET_JSON.read_text() == json.dumps({"list": [expected, second]}, indent=2)
    assert '"note": "a\\u00e7\\u00e3o"' in IPSET_JSON.read_text()


def test_add_edge_rules_records_a_host_that_ipset_refused(shims):
    write(IPSET_JSON, {"list": []}, indent=2)
    write(EDGES, [edge("10.7.0.1"), edge("10.7.0.2")], indent=2)
    shims.wrap("ipset")
    shims.fail(r"^ipset add edges 10\.7\.0\.2", status=1)

    Utils.add_edge_rules("origin")

    assert json.loads(IPSET_JSON.read_text())["list"] == [set_entry("edges", ["10.7.0.1", "10.7.0.2"])]
    assert members("edges") == ["10.7.0.1"]


def test_add_edge_rules_without_edges_runs_nothing(shims):
    EDGES.write_text("[]")
    shims.wrap("ipset")
    assert Utils.add_edge_rules("origin") is None
    assert shims.calls() == []
    assert not IPSET_JSON.exists()


@pytest.mark.parametrize("content, error", [(None, FileNotFoundError), ("", json.JSONDecodeError),
                                            ("[{", json.JSONDecodeError)])
def test_add_edge_rules_with_an_unusable_edges_file_fails_before_any_command(shims, content, error):
    if content is not None:
        EDGES.write_text(content)
    shims.wrap("ipset")
    with pytest.raises(error):
        Utils.add_edge_rules("origin")
    assert shims.calls() == []


def test_add_edge_rules_failure_part_way_keeps_the_list_file(shims):
    write(IPSET_JSON, {"list": [set_entry("edges", ["10.7.0.9"])]}, indent=2)
    before = IPSET_JSON.read_bytes()
    write(EDGES, [edge("10.7.0.1"), edge("10.7.0.2"), {"name": "no-host", "port": 1}], indent=2)
    shims.wrap("ipset")

    with pytest.raises(KeyError):
        Utils.add_edge_rules("origin")

    assert shims.calls() == edge_commands("10.7.0.1", "10.7.0.2")
    assert members("edges") == ["10.7.0.1", "10.7.0.2"]
    assert IPSET_JSON.read_bytes() == before


def test_add_edge_rules_without_the_list_file_fails():
    write(EDGES, [edge("10.7.0.1")], indent=2)
    with pytest.raises(FileNotFoundError):
        Utils.add_edge_rules("origin")


def test_add_edge_rules_write_failure_keeps_the_list_file(disk_full):
    IPSET_JSON.write_text('{"list": []}')
    write(EDGES, [edge("10.7.0.1")], indent=2)
    with pytest.raises(OSError):
        Utils.add_edge_rules("origin")
    assert IPSET_JSON.read_text() == '{"list": []}'
    assert sorted(os.listdir(IPSET_JSON.parent)) == LIST_FILE_ALONE


# ---------------------------------------------------------------------------------------
# addEdgesJson and addEdgesRules


def test_add_edges_json_creates_the_file(capsys):
    assert Utils.addEdgesJson() is None
    assert EDGES.read_bytes() == b"[]"
    assert printed(capsys) == ["Arquivo edges.json criado e conteúdo adicionado com sucesso."]
    assert not VOD_EDGES.exists()


@pytest.mark.parametrize("make", [lambda: EDGES.write_bytes(b""), lambda: EDGES.write_text("[1]"),
                                  lambda: EDGES.mkdir()])
def test_add_edges_json_leaves_what_exists(capsys, make):
    make()
    Utils.addEdgesJson()
    assert printed(capsys) == ["edges.json encontrado."]
    assert EDGES.is_dir() or EDGES.read_bytes() in (b"", b"[1]")


def test_add_edges_json_without_the_directory_reports(capsys):
    os.rmdir(EDGES.parent)
    Utils.addEdgesJson()
    [line] = printed(capsys)
    assert line.startswith("Ocorreu um erro: ") and len(line) > len("Ocorreu um erro: ")
    assert not EDGES.parent.exists()


@pytest.mark.parametrize("mode, edges_file", [("origin", EDGES), (("vod", ""), VOD_EDGES)])
def test_add_edges_rules_changes_nothing(shims, capsys, mode, edges_file):
    write(edges_file, [edge("10.7.0.1"), edge("10.7.0.2", 9000)], indent=2)
    write(IPSET_JSON, {"list": [set_entry("edges", ["10.7.0.1"], [port_entry(8080)])]}, indent=2)
    files = {path: path.read_bytes() for path in (edges_file, IPSET_JSON)}
    shims.wrap("ipset", "iptables")

    assert Utils.addEdgesRules(mode) is None

    assert {path: path.read_bytes() for path in files} == files
    assert sorted(os.listdir(IPSET_JSON.parent)) == ["ipset.json"]
    assert shims.calls() == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("edges, ipset_json, line", [
    (None, '{"list": []}', "File not found: /etc/fenx-net-firewall/ipset.json"),
    ("[]", None, None),
    (json.dumps([edge("10.7.0.1")]), None, "File not found: /etc/fenx-net-firewall/ipset.json"),
    (json.dumps([edge("10.7.0.1")]), "{", "An unexpected error occurred: "),
    ("[{", '{"list": []}', "An unexpected error occurred: "),
    (json.dumps([{"host": "10.7.0.1"}]), '{"list": [{"name": "x"}]}', "An unexpected error occurred: 'port'"),
])
def test_add_edges_rules_reports_failures(capsys, edges, ipset_json, line):
    if edges is not None:
        EDGES.write_text(edges)
    if ipset_json is not None:
        IPSET_JSON.write_text(ipset_json)

    assert Utils.addEdgesRules("origin") is None

    lines = printed(capsys)
    if line is None:
        assert lines == []
    else:
        [printed_line] = lines
        assert printed_line.startswith(line)


# ---------------------------------------------------------------------------------------
# The writers of the ipset list file together: concurrent writers, links, failed writes


def add_ip():
    Utils.add_ip_to_ipset_json("vod", "10.0.0.1", "origin")


def add_peers():
    write(PEERS, [{"ips": ["10.0.0.1"], "port": 5000}], indent=2)
    Utils.add_peers_rules()


def add_edges():
    write(EDGES, [edge("10.0.0.1")], indent=2)
    Utils.add_edge_rules("origin")


WRITERS = [pytest.param(add_ip, "vod", id="add_ip_to_ipset_json"),
           pytest.param(add_peers, "peers", id="add_peers_rules"),
           pytest.param(add_edges, "edges", id="add_edge_rules")]


@pytest.mark.parametrize("writer, name", WRITERS)
def test_a_linked_list_file_stays_a_link_and_its_target_changes(writer, name):
    target = Path("/usr/local/etc/shared/ipset.json")
    write(target, {"list": [set_entry("peers", [])]}, indent=2)
    IPSET_JSON.symlink_to("../../usr/local/etc/shared/ipset.json")

    writer()

    assert os.readlink(IPSET_JSON) == "../../usr/local/etc/shared/ipset.json"
    [entry] = [entry for entry in json.loads(target.read_text())["list"] if entry["name"] == name]
    assert entry["values"] == ["10.0.0.1"]
    assert os.listdir(IPSET_JSON.parent) == ["ipset.json"]
    assert sorted(os.listdir(target.parent)) == LIST_FILE_ALONE


def test_a_dangling_link_gets_its_target_written():
    IPSET_JSON.symlink_to("/usr/local/etc/ipset-target.json")
    add_ip()
    assert IPSET_JSON.is_symlink()
    assert json.loads(Path("/usr/local/etc/ipset-target.json").read_text())["list"][0]["values"] == ["10.0.0.1"]


@pytest.mark.parametrize("failure", ["disk-full", "no-directory"])
@pytest.mark.parametrize("writer, name", WRITERS)
def test_a_failed_write_names_the_list_file(request, capsys, writer, name, failure):
    """The error names the file the user knows, never its temporary file or its lock."""
    write(IPSET_JSON, {"list": [set_entry("peers", [])]}, indent=2)
    if failure == "disk-full":
        request.getfixturevalue("disk_full")
    else:
        shutil.rmtree(IPSET_JSON.parent)
    try:
        writer()
        message = capsys.readouterr().out
    except OSError as error:
        message = str(error)

    assert str(IPSET_JSON) in message and ".tmp" not in message and ".lock" not in message
    if failure == "disk-full":
        assert sorted(os.listdir(IPSET_JSON.parent)) == LIST_FILE_ALONE


CONCURRENT_WRITER = """
import json, sys
from pathlib import Path
from fenx.utils.morvane import Utils
writer, network = sys.argv[1], sys.argv[2]
print("ready", flush=True)
sys.stdin.readline()
for i in range(50):
    address = f"{network}.{i}"
    if writer == "add_ip_to_ipset_json":
        Utils.add_ip_to_ipset_json("vod", address, "origin")
    elif writer == "add_peers_rules":
        Path(Utils.peers).write_text(json.dumps([{"ips": [f"{network}.{n}"], "port": 5000} for n in range(i + 1)]))
        Utils.add_peers_rules()
    else:
        Path(Utils.edges).write_text(json.dumps([{"host": address, "port": 8080}]))
        Utils.add_edge_rules("origin")
"""


@pytest.mark.parametrize("other, name", [("add_ip_to_ipset_json", "vod"), ("add_peers_rules", "peers"),
                                         ("add_edge_rules", "edges")])
def test_concurrent_writers_lose_nothing(other, name):
    """Two processes, 50 changes each: every change of both is in the file afterwards."""
    write(IPSET_JSON, {"list": [set_entry("peers", [])]}, indent=2)
    writers = [subprocess.Popen([sys.executable, "-c", CONCURRENT_WRITER, writer, network], text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
               for writer, network in (("add_ip_to_ipset_json", "10.1.0"), (other, "10.2.0"))]
    for writer in writers:
        assert writer.stdout.readline() == "ready\n"
    for writer in writers:
        writer.stdin.write("go\n")
        writer.stdin.close()
    for writer in writers:
        assert writer.wait(timeout=120) == 0, writer.stderr.read()
        writer.stdout.close()
        writer.stderr.close()

    entries = {entry["name"]: entry["values"] for entry in json.loads(IPSET_JSON.read_text())["list"]}
    first = [f"10.1.0.{i}" for i in range(50)]
    second = [f"10.2.0.{i}" for i in range(50)]
    if name == "vod":
        assert sorted(entries["vod"]) == sorted(first + second)
    else:
        assert sorted(entries["vod"]) == sorted(first)
        assert sorted(entries[name]) == sorted(second)
    assert sorted(os.listdir(IPSET_JSON.parent)) == LIST_FILE_ALONE
