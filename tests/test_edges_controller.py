"""The edge operations of EdgesController against the real ipset, iptables and nginx: the
edges file, the set "edges", the edge port rule, the snippets, the save and the ipset list
file in step; every client error raised before anything changes."""
import json
import os
import re
import shutil
import subprocess

import pytest
from fastapi import HTTPException

import loopback
from fenx.controllers.regular import RegularController
from fenx.controllers.talisk import EdgesController
from fenx.models.junwick import AddEdge
from helpers import (
    EDGES,
    IPSET_JSON,
    LOCATIONS,
    ORIGIN_MODE,
    SETS_FILE,
    UPSTREAMS,
    VOD_DIR,
    VOD_JSON,
    input_rules,
    members,
    port_entry,
    port_rule,
    port_rules,
    printed,
    run,
    set_entry,
)

pytestmark = pytest.mark.usefixtures("nginx")


def edge(name="sp01", host="10.1.2.3", port="9099", **fields):
    return AddEdge(name=name, host=host, port=port, **fields)


def stored():
    return json.loads(EDGES.read_text())


def state():
    """Everything an edge operation may change."""
    def content(path):
        return path.read_bytes() if path.exists() else None

    def listing(path):
        return sorted(os.listdir(path)) if path.exists() else None

    return (content(EDGES), content(IPSET_JSON), content(SETS_FILE), members("edges"), input_rules(),
            listing(UPSTREAMS), listing(LOCATIONS))


@pytest.fixture(autouse=True)
def ipset_list_file():
    IPSET_JSON.write_text('{"list": []}')


@pytest.fixture
def controller():
    return EdgesController(mode=ORIGIN_MODE, farnoth=None)


@pytest.fixture
def tools(shims):
    shims.wrap("ipset", "iptables", "nginx")
    return shims


def leaves_everything(tools, call):
    """Runs `call` and checks it started no process and changed nothing."""
    before = state()
    tools.clear()
    call()
    started = tools.calls()
    assert state() == before
    assert started == []


def refused(call, status, detail):
    with pytest.raises(HTTPException) as caught:
        call()
    assert (caught.value.status_code, caught.value.detail) == (status, detail)


# ---------------------------------------------------------------------------------------
# Building


def test_the_controller_keeps_its_mode_a_firewall_controller_and_a_repository():
    loader = object()
    controller = EdgesController(mode=("vod", ""), farnoth=loader)

    assert controller.mode == ("vod", "")
    assert controller.path == "/usr/local/etc/vod/edges.json"
    assert type(controller.grennet).__name__ == "VodController" and controller.grennet.farnoth is loader
    assert controller.edge_repository.path == controller.path
    assert not hasattr(controller, "farnoth")


def test_get_edges_of_a_missing_file_is_empty(controller, caplog):
    assert controller.get_edges() == []
    assert "Error loading JSON file: " in caplog.text


# ---------------------------------------------------------------------------------------
# Adding


def test_adding_an_edge_brings_everything_in_step(nginx, controller, tools, capsys):
    request = edge(name="sp01", host="127.0.0.2", id="ignored", group="g", label="Lisboa é")

    assert controller.add_edge_method(request) is None

    [record] = stored()
    assert re.fullmatch(r"[0-9a-f]{8}", record["id"])
    assert EDGES.read_bytes() == json.dumps([{
        "id": record["id"], "group": "g", "description": None, "label": "Lisboa é", "host": "127.0.0.2",
        "port": 9099, "name": "sp01"}], indent=4).encode()
    assert members("edges") == ["127.0.0.2"]
    assert port_rules("edges") == [port_rule("edges", 9099)]
    assert (UPSTREAMS / "upstream-127.0.0.2.conf").read_text() == (
        "upstream edge_127_0_0_2 {\n    server 127.0.0.2:1701;\n}\n")
    assert (LOCATIONS / "sp01.conf").read_text() == (
        "location /edge/sp01/ {\n    proxy_pass http://edge_127_0_0_2/varko/doctor;\n}\n")
    assert "add edges 127.0.0.2" in SETS_FILE.read_text()
    assert json.loads(IPSET_JSON.read_text()) == {"list": [
        {"name": "edges", "type": "hash:net", "values": ["127.0.0.2"], "ssh": []}]}
    assert "[INFO] Regras salvas com sucesso" in capsys.readouterr().out
    assert tools.calls("ipset")[:2] == [
        ["ipset", "create", "edges", "-exist", "hash:net", "hashsize", "1024", "family", "inet"],
        ["ipset", "-A", "edges", "127.0.0.2"]]
    assert [a for a in tools.calls("iptables") if "-A" in a] == [[
        "iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "edges", "src", "--dport", "9099",
        "-j", "ACCEPT", "-m", "comment", "--comment", "fenx"]]
    assert [a[1:] for a in tools.calls("nginx")] == [["-t"], ["-s", "reload"]]
    health = loopback.health_body("127.0.0.2")
    assert nginx.wait_for("/edge/sp01/", health) == (200, health)


def test_one_port_rule_however_the_port_is_written(controller):
    writings = ["9099", "09099", "9_099", "9099 ", " 9099", "+9099", "9099\n"]
    for number, port in enumerate(writings):
        controller.add_edge_method(edge(name=f"sp{number}", host=f"10.1.2.{number + 1}", port=port),
                                   set_doctor_conf=False)

    assert [r["port"] for r in stored()] == [9099] * len(writings)
    assert port_rules("edges") == [port_rule("edges", 9099)]
    assert len(members("edges")) == len(writings)


def test_a_port_with_a_leading_zero_is_the_decimal_port(controller):
    controller.add_edge_method(edge(port="0022"), set_doctor_conf=False)

    assert stored()[0]["port"] == 22
    assert port_rules("edges") == [port_rule("edges", 22)]


@pytest.mark.parametrize("port, error, message", [
    ("abc", ValueError, "invalid literal"),
    ("", ValueError, "invalid literal"),
    (None, TypeError, "NoneType"),
    ("70000", ValueError, "Porta fora do intervalo 1-65535: 70000"),
    ("0", ValueError, "Porta fora do intervalo 1-65535: 0"),
    ("-22", ValueError, "Porta fora do intervalo 1-65535: -22"),
])
def test_a_port_that_is_no_port_changes_nothing(controller, tools, port, error, message):
    def add():
        with pytest.raises(error, match=message):
            controller.add_edge_method(edge(port=port))

    leaves_everything(tools, add)


@pytest.mark.parametrize("host", ["10.0.0.300", "10.1.2.3/32", "", None, "edge.example", "10.1.2.3 ",
                                  "-exist", "0.0.0.0"])
def test_an_address_that_is_no_ipv4_address_is_refused(controller, tools, host):
    def add_and_update():
        refused(lambda: controller.add_edge_method(edge(host=host)), 422, "Invalid IPv4 address")
        refused(lambda: controller.update("ffffffff", edge(host=host)), 422, "Invalid IPv4 address")

    leaves_everything(tools, add_and_update)


def test_a_pair_is_stored_once(controller, tools):
    controller.add_edge_method(edge(name="sp01", host="10.1.2.3"), set_doctor_conf=False)
    controller.add_edge_method(edge(name=None, host="10.1.2.5"), set_doctor_conf=False)

    def add_again():
        refused(lambda: controller.add_edge_method(edge(name="sp01", host="10.1.2.3", port="80")), 422,
                "An edge with name sp01 and host 10.1.2.3 already exists")
        refused(lambda: controller.add_edge_method(edge(name=None, host="10.1.2.5")), 422,
                "An edge with name None and host 10.1.2.5 already exists")

    leaves_everything(tools, add_again)

    controller.add_edge_method(edge(name="sp01", host="10.1.2.4"), set_doctor_conf=False)
    controller.add_edge_method(edge(name="sp02", host="10.1.2.3"), set_doctor_conf=False)
    assert [(r["name"], r["host"]) for r in stored()] == [
        ("sp01", "10.1.2.3"), (None, "10.1.2.5"), ("sp01", "10.1.2.4"), ("sp02", "10.1.2.3")]


def test_without_snippets_everything_else_still_happens(controller, tools):
    controller.add_edge_method(edge(), set_doctor_conf=False)

    assert len(stored()) == 1 and members("edges") == ["10.1.2.3"]
    assert port_rules("edges") == [port_rule("edges", 9099)]
    assert "add edges 10.1.2.3" in SETS_FILE.read_text()
    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == ["10.1.2.3"]
    assert not UPSTREAMS.exists() and not LOCATIONS.exists()
    assert tools.calls("nginx") == []


@pytest.mark.parametrize("name", ["sp 01", "sp/01", "../sp01"])
def test_a_name_that_is_not_plain_gets_no_snippet(controller, tools, name):
    controller.add_edge_method(edge(name=name))

    assert [r["name"] for r in stored()] == [name]
    assert members("edges") == ["10.1.2.3"] and port_rules("edges") == [port_rule("edges", 9099)]
    assert not UPSTREAMS.exists() and not LOCATIONS.exists()
    assert tools.calls("nginx") == []


@pytest.fixture
def no_nginx(tmp_path, monkeypatch):
    """Takes nginx off the search path, and puts it back: (take, restore)."""
    directory = tmp_path / "no-nginx"
    directory.mkdir()
    for tool in ("ipset", "iptables", "iptables-save", "iptables-restore", "sh", "grep", "cp"):
        (directory / tool).symlink_to(shutil.which(tool))
    return lambda: monkeypatch.setenv("PATH", str(directory)), monkeypatch.undo


def unusable_snippet_directory():
    LOCATIONS.parent.mkdir(parents=True, exist_ok=True)
    LOCATIONS.write_text("not a directory")


@pytest.fixture
def breakage(request, no_nginx):
    """What makes a step after the stored record fail, and what mends it."""
    ipset_list = IPSET_JSON.read_text()
    return {"snippet-directory-unusable": (unusable_snippet_directory, LOCATIONS.unlink),
            "nginx-missing": no_nginx,
            "ipset-list-file-missing": (IPSET_JSON.unlink, lambda: IPSET_JSON.write_text(ipset_list)),
            }[request.node.callspec.id]


@pytest.mark.parametrize("doctor, error, after_save", [(True, FileExistsError, False),
                                                        (True, FileNotFoundError, False),
                                                        (False, FileNotFoundError, True)],
                         ids=["snippet-directory-unusable", "nginx-missing", "ipset-list-file-missing"])
def test_a_failed_add_takes_itself_back_and_can_be_retried(controller, breakage, doctor, error, after_save):
    damage, mend = breakage
    controller.add_edge_method(edge(name="sp00", host="10.1.2.9"), set_doctor_conf=False)
    damage()

    with pytest.raises(error):
        controller.add_edge_method(edge(), set_doctor_conf=doctor)

    assert [r["name"] for r in stored()] == ["sp00"]
    assert members("edges") == ["10.1.2.9"]
    # The port rule stays: sp00 may need it, and the retry finds it.
    assert port_rules("edges") == [port_rule("edges", 9099)]
    if after_save:
        # The save that ran is made again without the host.
        assert "add edges 10.1.2.3" not in SETS_FILE.read_text()

    mend()
    controller.add_edge_method(edge(), set_doctor_conf=doctor)

    assert [(r["name"], r["host"]) for r in stored()] == [("sp00", "10.1.2.9"), ("sp01", "10.1.2.3")]
    assert members("edges") == ["10.1.2.3", "10.1.2.9"]
    assert port_rules("edges") == [port_rule("edges", 9099)]
    assert "add edges 10.1.2.3" in SETS_FILE.read_text()


def test_a_failed_add_leaves_the_host_of_another_edge_in_the_set(controller):
    controller.add_edge_method(edge(name="sp00"), set_doctor_conf=False)
    unusable_snippet_directory()

    with pytest.raises(FileExistsError):
        controller.add_edge_method(edge())

    assert [r["name"] for r in stored()] == ["sp00"]
    assert members("edges") == ["10.1.2.3"]


# ---------------------------------------------------------------------------------------
# Deleting


def test_deleting_the_only_edge_of_a_host(nginx, controller, tools):
    controller.add_edge_method(edge(name="sp01", host="127.0.0.2"))
    edge_id = stored()[0]["id"]
    tools.clear()

    assert controller.delete_edge(edge_id) is None

    assert stored() == []
    assert members("edges") == []
    assert port_rules("edges") == [port_rule("edges", 9099)]
    # Nor does the list file keep it, for a load to bring back.
    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == []
    assert os.listdir(UPSTREAMS) == [] and os.listdir(LOCATIONS) == []
    assert ["ipset", "del", "edges", "127.0.0.2", "-exist"] in tools.calls("ipset")
    assert "add edges" not in SETS_FILE.read_text()
    assert nginx.wait_for("/edge/sp01/", status=404)[0] == 404


def test_deleting_one_of_two_edges_of_a_host_keeps_the_host(controller):
    controller.add_edge_method(edge(name="sp01", host="10.1.2.3"))
    controller.add_edge_method(edge(name="sp02", host="10.1.2.3"))

    controller.delete_edge(stored()[0]["id"])

    assert [r["name"] for r in stored()] == ["sp02"]
    assert members("edges") == ["10.1.2.3"]
    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == ["10.1.2.3"]
    assert os.listdir(UPSTREAMS) == ["upstream-10.1.2.3.conf"]
    assert os.listdir(LOCATIONS) == ["sp02.conf"]


@pytest.mark.parametrize("operation", ["delete", "update"])
def test_a_set_removal_that_fails_keeps_the_edge_until_a_retry_finishes_it(controller, tools, operation):
    controller.add_edge_method(edge(), set_doctor_conf=False)
    [record] = stored()
    tools.fail(r"^ipset del edges 10\.1\.2\.3 ")

    def change():
        if operation == "delete":
            controller.delete_edge(record["id"])
        else:
            controller.update(record["id"], edge(host="10.1.2.4"))

    # The host is still admitted, so its record, and its place in the list file, stay.
    with pytest.raises(subprocess.CalledProcessError):
        change()
    assert stored() == [record]
    assert members("edges") == ["10.1.2.3"]
    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == ["10.1.2.3"]

    tools.recover()
    change()
    left = [] if operation == "delete" else ["10.1.2.4"]
    assert [r["host"] for r in stored()] == left
    assert members("edges") == left
    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == left


def test_a_deleted_edge_does_not_come_back_at_the_next_load(controller):
    IPSET_JSON.write_text(json.dumps({"list": [set_entry("edges", [], [port_entry(9099)])]}))
    controller.add_edge_method(edge(), set_doctor_conf=False)
    controller.add_edge_method(edge(name="sp02", host="10.1.2.4"), set_doctor_conf=False)

    controller.delete_edge(stored()[0]["id"])
    RegularController(ORIGIN_MODE, None).load()

    assert members("edges") == ["10.1.2.4"]


def test_deleting_without_snippets_keeps_them(controller):
    controller.add_edge_method(edge())

    controller.delete_edge(stored()[0]["id"], check_doctor_conf=False)

    assert stored() == [] and members("edges") == []
    assert os.listdir(UPSTREAMS) == ["upstream-10.1.2.3.conf"] and os.listdir(LOCATIONS) == ["sp01.conf"]


def test_deleting_an_unknown_id_is_not_found(controller, tools):
    controller.add_edge_method(edge(), set_doctor_conf=False)

    def delete():
        refused(lambda: controller.delete_edge("ffffffff"), 404, "Edge not found")
        refused(lambda: controller.find_edge_by_id("ffffffff"), 404, "Edge not found")

    leaves_everything(tools, delete)


# ---------------------------------------------------------------------------------------
# Updating


def test_an_update_replaces_the_edge_under_a_new_id(controller):
    controller.add_edge_method(edge(name="sp01", label="old"))
    controller.add_edge_method(edge(name="sp02", host="10.1.2.4"))
    old_id = stored()[0]["id"]

    assert controller.update(old_id, edge(name="sp01", label="new", port="8080")) is None

    records = stored()
    assert [(r["name"], r["label"], r["port"]) for r in records] == [("sp02", None, 9099), ("sp01", "new", 8080)]
    assert records[1]["id"] != old_id
    refused(lambda: controller.find_edge_by_id(old_id), 404, "Edge not found")
    assert controller.find_edge_by_id(records[1]["id"]) == records[1]
    assert port_rules("edges") == [port_rule("edges", 9099), port_rule("edges", 8080)]
    assert sorted(os.listdir(LOCATIONS)) == ["sp01.conf", "sp02.conf"]


def test_an_update_can_move_an_edge_to_another_host(controller):
    controller.add_edge_method(edge(name="sp01", host="10.1.2.3"))

    controller.update(stored()[0]["id"], edge(name="sp01", host="10.1.2.4"))

    assert members("edges") == ["10.1.2.4"]
    assert os.listdir(UPSTREAMS) == ["upstream-10.1.2.4.conf"]
    assert (LOCATIONS / "sp01.conf").read_text().count("edge_10_1_2_4") == 1


@pytest.mark.parametrize("change, error", [
    pytest.param(dict(port="abc"), ValueError, id="port-no-number"),
    pytest.param(dict(port="70000"), ValueError, id="port-out-of-range"),
    pytest.param(dict(port=None), TypeError, id="port-missing"),
    pytest.param(dict(name="sp02", host="10.1.2.4"), HTTPException, id="pair-of-another-edge"),
])
def test_a_refused_update_leaves_the_old_edge(controller, tools, change, error):
    controller.add_edge_method(edge(name="sp01", host="10.1.2.3"))
    controller.add_edge_method(edge(name="sp02", host="10.1.2.4"))
    edge_id = stored()[0]["id"]

    def update():
        with pytest.raises(error) as caught:
            controller.update(edge_id, edge(**{"name": "sp01", "host": "10.1.2.3", **change}))
        if error is HTTPException:
            assert (caught.value.status_code, caught.value.detail) == (
                422, "An edge with name sp02 and host 10.1.2.4 already exists")

    leaves_everything(tools, update)


def test_a_second_stored_record_of_the_same_pair_refuses_the_update(controller, tools):
    controller.add_edge_method(edge(name="sp01", host="10.1.2.3"), set_doctor_conf=False)
    [record] = stored()
    EDGES.write_text(json.dumps([record, {**record, "id": "0b0b0b0b"}]))

    leaves_everything(tools, lambda: refused(
        lambda: controller.update(record["id"], edge(name="sp01", host="10.1.2.3", label="x")), 422,
        "An edge with name sp01 and host 10.1.2.3 already exists"))


def test_an_update_to_its_own_pair_is_accepted(controller):
    controller.add_edge_method(edge(name="sp01", host="10.1.2.3"), set_doctor_conf=False)

    controller.update(stored()[0]["id"], edge(name="sp01", host="10.1.2.3", description="d"))

    assert [(r["name"], r["description"]) for r in stored()] == [("sp01", "d")]


def test_an_update_of_an_unknown_id_is_not_found(controller):
    refused(lambda: controller.update("ffffffff", edge()), 404, "Edge not found")
    assert not EDGES.exists()


# ---------------------------------------------------------------------------------------
# Lookups


def test_one_edge_lists_every_edge_of_a_name(controller):
    for host in ("10.1.2.3", "10.1.2.4"):
        controller.add_edge_method(edge(name="sp01", host=host), set_doctor_conf=False)
    controller.add_edge_method(edge(name="sp02", host="10.1.2.5"), set_doctor_conf=False)

    assert [r["host"] for r in controller.one_edge("sp01")] == ["10.1.2.3", "10.1.2.4"]
    assert controller.get_edges() == stored()
    refused(lambda: controller.one_edge("sp03"), 404, "Edge not found")


# ---------------------------------------------------------------------------------------
# The edge set and the port rule


def test_a_host_already_in_the_set_still_gets_its_port_rule(controller):
    run("ipset", "create", "edges", "hash:net")
    run("ipset", "add", "edges", "10.1.2.3")

    assert controller.add_edge(edge(port="9099"), "10.1.2.3") is None
    assert members("edges") == ["10.1.2.3"] and port_rules("edges") == [port_rule("edges", 9099)]


def test_any_rule_of_the_set_and_port_counts_as_the_port_rule(controller):
    run("ipset", "create", "edges", "hash:net")
    run("iptables", "-A", "FORWARD", "-p", "tcp", "-m", "set", "--match-set", "edges", "src", "--dport", "9099",
        "-j", "DROP")

    controller.add_edge(edge(port="9099"), "10.1.2.3")

    assert port_rules("edges") == []


def test_a_host_that_cannot_be_run_returns_the_error_and_skips_the_rule(controller):
    error = controller.add_edge(edge(port="9099"), None)

    assert isinstance(error, TypeError)
    assert port_rules("edges") == []


def test_deleting_a_host_that_is_not_there_says_nothing(controller, capfd):
    assert controller.ipset_delete_edges("10.1.2.3") is None
    run("ipset", "create", "edges", "hash:net")
    assert controller.ipset_delete_edges("10.1.2.3") is None
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------------------
# Re-applying one stored edge (the loader's step)


def test_a_stored_edge_goes_back_into_its_entry_and_the_set(controller, tools, capsys):
    IPSET_JSON.write_text(json.dumps({"list": [{"name": "admins", "values": ["10.9.0.0/16"]},
                                               set_entry("edges", ["10.1.2.3", "10.1.2.3", "10.1.2.9"])]}))

    assert controller.add_edges_rules(edge(host="10.1.2.4")) is None
    controller.add_edges_rules(edge(host="10.1.2.4"))

    assert json.loads(IPSET_JSON.read_text())["list"][1]["values"] == ["10.1.2.3", "10.1.2.9", "10.1.2.4"]
    assert IPSET_JSON.read_text().startswith('{\n  "list": [\n    {\n      "name": "admins"')
    assert members("edges") == ["10.1.2.4"]
    assert printed(capsys) == ["Host 10.1.2.4 adicionado ao conjunto 'edges'.",
                               "O host 10.1.2.4 já existe no conjunto 'edges'."]
    assert tools.calls("ipset")[:3] == [["ipset", "create", "edges", "-exist", "hash:net"],
                                        ["ipset", "test", "edges", "10.1.2.4"],
                                        ["ipset", "-A", "edges", "10.1.2.4"]]


@pytest.mark.parametrize("host", ["edge.example", "0.0.0.0/1", "10.1.2.0/24", "0.0.0.0", "10.1.2.300", "-exist"])
def test_a_stored_host_that_is_no_address_is_skipped(controller, tools, capsys, host):
    # A hand-edited edges file: an edge is one host, and the set would resolve a name itself.
    IPSET_JSON.write_text(json.dumps({"list": [set_entry("edges", ["10.1.2.9"])]}))
    before = IPSET_JSON.read_bytes()

    assert controller.add_edges_rules(edge(host=host)) is None

    assert IPSET_JSON.read_bytes() == before
    assert tools.calls() == []
    assert members("edges") is None
    assert printed(capsys) == [f"[WARN] Endereço inválido ignorado: {host!r}"]


def test_two_edges_entries_are_each_brought_in_step(controller, capsys):
    IPSET_JSON.write_text(json.dumps({"list": [set_entry("edges", []), set_entry("edges", ["10.1.2.3"])]}))

    controller.add_edges_rules(edge(host="10.1.2.3"))

    assert [e["values"] for e in json.loads(IPSET_JSON.read_text())["list"]] == [["10.1.2.3"], ["10.1.2.3"]]
    assert printed(capsys) == ["Host 10.1.2.3 adicionado ao conjunto 'edges'.",
                               "O host 10.1.2.3 já existe no conjunto 'edges'."]


@pytest.mark.parametrize("content, line", [
    pytest.param('{"list": [{"name": "admins", "values": []}]}', None, id="no-edges-entry"),
    pytest.param("{", "Error loading JSON file: ", id="not-json"),
    pytest.param(None, "Error loading JSON file: ", id="missing"),
])
def test_without_an_edges_entry_the_host_still_goes_into_the_set(controller, capsys, content, line):
    if content is None:
        IPSET_JSON.unlink()
    else:
        IPSET_JSON.write_text(content)

    controller.add_edges_rules(edge(host="10.1.2.3"))

    assert (IPSET_JSON.read_text() if IPSET_JSON.exists() else None) == content
    assert members("edges") == ["10.1.2.3"]
    out = printed(capsys)
    assert out[-1] == "Host 10.1.2.3 adicionado ao conjunto 'edges'."
    assert out[:-1] == ([] if line is None else [out[0]]) and (line is None or out[0].startswith(line))


def test_failing_set_commands_are_reported(controller, shims, capsys):
    shims.wrap("ipset")
    shims.fail(r"^ipset create edges")
    shims.fail(r"^ipset -A edges")

    assert controller.add_edges_rules(edge(host="10.1.2.3")) is None

    create, add = printed(capsys)
    assert create.startswith("Command '['ipset', 'create', 'edges', '-exist', 'hash:net']' returned non-zero")
    assert add.startswith("Erro ao executar comando subprocess: Command '['ipset', '-A', 'edges', '10.1.2.3']'")


def test_the_vod_mode_reapplies_into_the_regular_list_file_and_the_set():
    VOD_JSON.write_text('{"list": []}')
    controller = EdgesController(mode=("vod", ""), farnoth=None)
    VOD_DIR.mkdir()
    controller.add_edge_method(edge(), set_doctor_conf=False)
    run("ipset", "flush", "edges")

    controller.add_edges_rules(edge(host="10.1.2.3"))

    assert json.loads(VOD_JSON.read_text())["list"][0]["values"] == ["10.1.2.3"]
    assert IPSET_JSON.read_text() == '{"list": []}'
    assert members("edges") == ["10.1.2.3"]
