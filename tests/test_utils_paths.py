"""Importing the modules, the Utils path table, the module's collaborators and the JSON encoder of
the ipset list records."""
import json
import os
import secrets
import socket
import string
import subprocess
import time
import types
from pathlib import Path

import pytest

import fenx.utils.morvane as morvane
from fenx.models.junwick import AddEdge
from fenx.models.pellidor import SSH, Ipset, ListModel
from fenx.utils.morvane import SSHEncoder, Utils
from helpers import python

RECORD_MODULES = ["fenx.models.pellidor", "fenx.models.hastrel", "fenx.models.junwick", "fenx.models.nerrowd",
                  "fenx.models.vadrel", "fenx.models.zembrin", "fenx.models.tolvik", "fenx.models.wistral"]

PATH_TABLE = {
    "base_path": "/usr/local/etc/fenx",
    "logpath": "/var/log/fenx-net-firewall",
    "ipsetlist": "/etc/fenx-net-firewall/ipset.json",
    "ipset_list_edges": "/etc/fenx-net-firewall/ipset-edges.json",
    "ipsetdistribution": "/etc/fenx-net-firewall/ipset-distribution.json",
    "peers": "/usr/local/etc/zul/peers.json",
    "peersvod": "/usr/local/etc/vod/peers.json",
    "edges": "/usr/local/etc/zul/edges.json",
    "edgesvod": "/usr/local/etc/vod/edges.json",
    "engine": "/usr/local/etc/zul/engine.yml",
    "enginevod": "/usr/local/etc/vod/engine.yml",
    "ipsetsets": "/usr/local/etc/fenx/ipset.sets",
    "userrules": "/usr/local/etc/fenx/user.rules",
    "defaultrules": "/usr/local/etc/fenx/default.rules",
    "iptablerules": "/usr/local/etc/fenx/iptables.rules",
    "firewallconf": "/etc/fenx-net-firewall.yml",
    "iptablessave": "/etc/fenx-net-firewall/scripts/iptables-save.sh",
    "iptablesload": "/etc/fenx-net-firewall/scripts/iptables-load.sh",
    "vodjson": "/etc/fenx-net-firewall/vod.json",
}

OPERATIONS = [
    "get_config_path", "load_config", "is_valid_ipv4", "load_vod", "verify_and_list_ipset",
    "clear_rules_for_block", "check_firewall_status", "check_new_client", "add_ip_to_ipset_json",
    "add_peers_rules", "add_edge_rules", "write_file", "check_vod", "get_vod_ip", "policies_patterns",
    "checkmode", "checkIsBlankFile", "addEdgesRules", "get_edge_file_path", "check_port", "check_ip_address",
    "get_ip", "token_generator", "add_rule", "addEdgesJson", "save_ipsets", "save_filtered_rules",
    "read_and_clean", "load_user_rules",
]


def fresh_import(module):
    """The fenx modules present after importing `module` in a new interpreter."""
    probe = (f"import importlib, sys; importlib.import_module({module!r}); "
             "print(' '.join(sorted(m for m in sys.modules if m.split('.')[0] == 'fenx')))")
    done = python(probe)
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split())


@pytest.mark.parametrize("module", RECORD_MODULES)
def test_a_record_module_imports_alone(module):
    assert fresh_import(module) == {"fenx", "fenx.models", module}


def test_the_utilities_module_loads_the_records_it_needs():
    loaded = fresh_import("fenx.utils.morvane")
    assert {"fenx.models.pellidor", "fenx.models.junwick", "fenx.utils.morvane"} <= loaded


def test_the_utils_package_re_exports_utils():
    import fenx.utils
    assert fenx.utils.Utils is Utils


def test_utils_is_a_plain_class_with_the_path_table_in_order():
    assert Utils.__bases__ == (object,)
    assert (Utils.__module__, Utils.__qualname__) == ("fenx.utils.morvane", "Utils")
    attributes = [name for name in vars(Utils) if name in PATH_TABLE]
    assert attributes == list(PATH_TABLE)
    assert {name: getattr(Utils, name) for name in PATH_TABLE} == PATH_TABLE
    assert Utils.rs == 0


def test_utils_offers_every_operation_through_the_class():
    assert [name for name in vars(Utils) if callable(getattr(Utils, name)) and not name.startswith("__")] == (
        OPERATIONS)


@pytest.mark.parametrize("mode, path", [
    ("origin", "/etc/fenx-net-firewall/ipset.json"),
    ("edge", "/etc/fenx-net-firewall/ipset-edges.json"),
    ("distribution", "/etc/fenx-net-firewall/ipset-distribution.json"),
    ("vod", "/etc/fenx-net-firewall/vod.json"),
    ("", "/etc/fenx-net-firewall/ipset.json"),
    ("Origin", "/etc/fenx-net-firewall/ipset.json"),
    ("regular", "/etc/fenx-net-firewall/ipset.json"),
    ("vod ", "/etc/fenx-net-firewall/ipset.json"),
    (("vod", "10.0.0.1"), "/etc/fenx-net-firewall/ipset.json"),
    (None, "/etc/fenx-net-firewall/ipset.json"),
])
def test_get_config_path(mode, path, capsys):
    assert Utils.get_config_path(mode) == path
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("attribute, mode", [
    ("ipsetlist", "origin"), ("ipset_list_edges", "edge"), ("ipsetdistribution", "distribution"),
    ("vodjson", "vod"), ("ipsetlist", "anything"),
])
def test_reassigned_path_attributes_are_read_on_the_next_call(attribute, mode, tmp_path, monkeypatch):
    moved = tmp_path / "moved.json"
    moved.write_text('{"list": [{"name": "moved"}]}')
    monkeypatch.setattr(Utils, attribute, str(moved))

    assert Utils.get_config_path(mode) == str(moved)
    assert Utils.load_config(mode) == {"list": [{"name": "moved"}]}
    Utils.add_ip_to_ipset_json("moved", "10.0.0.1", mode)
    assert json.loads(moved.read_text()) == {"list": [{"name": "moved", "values": ["10.0.0.1"]}]}


def test_reassigned_engine_paths_are_read_on_the_next_call(tmp_path, monkeypatch):
    engine = tmp_path / "engine.yml"
    engine.write_text("mode: edge\norigin: 10.0.0.7\nvod: 10.0.0.8\n\n\n\n")
    monkeypatch.setattr(Utils, "engine", str(engine))
    assert Utils.checkmode() == ("edge", "10.0.0.7")
    assert Utils.get_vod_ip("edge") == "10.0.0.8"

    monkeypatch.setattr(Utils, "engine", str(tmp_path / "absent.yml"))
    monkeypatch.setattr(Utils, "enginevod", str(engine))
    assert Utils.checkmode() == ("vod", "10.0.0.7")
    assert Utils.get_vod_ip("vod") == "10.0.0.8"


def test_reassigned_firewall_status_path_is_read_on_the_next_call(tmp_path, monkeypatch, capsys):
    status = tmp_path / "status.yml"
    status.write_text("firewall: on")
    monkeypatch.setattr(Utils, "firewallconf", str(status))
    assert Utils.check_firewall_status() is True
    assert capsys.readouterr().out == "status-on\n"


# --- collaborators ---------------------------------------------------------------------

def test_the_module_publishes_its_collaborators():
    published = {"subprocess": subprocess, "json": json, "os": os, "socket": socket, "secrets": secrets,
                 "string": string, "time": time, "SSH": SSH, "ListModel": ListModel, "AddEdge": AddEdge}
    assert {name: getattr(morvane, name) for name in published} == published


def fake_subprocess():
    listing = types.SimpleNamespace(returncode=0, stdout=b"Name: vod\nMembers:\n10.9.9.9\n", stderr=b"")
    return types.SimpleNamespace(run=lambda argv, **kwargs: listing, PIPE=subprocess.PIPE,
                                 CalledProcessError=subprocess.CalledProcessError)


def fake_time():
    def sleep(seconds):
        Path("/usr/local/etc/vod").mkdir(exist_ok=True)
        Path("/usr/local/etc/vod/engine.yml").write_text("origin: 10.0.0.3\n")
    return types.SimpleNamespace(sleep=sleep)


def fake_socket():
    def inet_pton(family, text):
        return b"\0\0\0\0"
    return types.SimpleNamespace(inet_pton=inet_pton, AF_INET=socket.AF_INET)


@pytest.mark.parametrize("name, fake, call, result", [
    pytest.param("subprocess", fake_subprocess(), lambda: Utils.check_vod("10.9.9.9"), True, id="subprocess"),
    pytest.param("time", fake_time(), Utils.checkmode, ("vod", "10.0.0.3"), id="time"),
    pytest.param("socket", fake_socket(), lambda: Utils.is_valid_ipv4("not an address"), True, id="socket"),
    pytest.param("secrets", types.SimpleNamespace(choice=lambda alphabet: alphabet[-1]),
                 lambda: Utils.token_generator(3), "999", id="secrets"),
    pytest.param("string", types.SimpleNamespace(ascii_lowercase="x", ascii_uppercase="", digits=""),
                 lambda: Utils.token_generator(2), "xx", id="string"),
])
def test_patching_a_module_attribute_fakes_it_for_utils(monkeypatch, name, fake, call, result):
    """Utils reads each collaborator from its module when it runs, as a Python module reads its
    globals; the real modules are left alone."""
    def waited(seconds):
        raise AssertionError("the real time.sleep was called")

    monkeypatch.setattr(time, "sleep", waited)
    monkeypatch.setattr(morvane, name, fake)
    assert call() == result


# --- SSHEncoder ------------------------------------------------------------------------

def port_entry(dstport=8080):
    return SSH(dstport=dstport, target="ACCEPT", protocol="tcp")


@pytest.mark.parametrize("value, text", [
    (ListModel(name="edges", type="hash:net", values=["127.0.0.1"], ssh=[port_entry()]),
     '{"name": "edges", "type": "hash:net", "values": ["127.0.0.1"], '
     '"ssh": [{"dstport": 8080, "target": "ACCEPT", "protocol": "tcp"}]}'),
    (port_entry("22"), '{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}'),
    (ListModel(type="list:set", ssh=[], name="all", values=[], extra="dropped"),
     '{"name": "all", "type": "list:set", "values": [], "ssh": []}'),
    ({"list": [ListModel(name="peers", type="hash:net", values=["10.0.0.1", "10.0.0.2"],
                         ssh=[port_entry(80), port_entry(443)])]},
     '{"list": [{"name": "peers", "type": "hash:net", "values": ["10.0.0.1", "10.0.0.2"], '
     '"ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}, '
     '{"dstport": 443, "target": "ACCEPT", "protocol": "tcp"}]}]}'),
    (ListModel(name="a\u00e7o", type="hash:net", values=[], ssh=[]),
     '{"name": "a\\u00e7o", "type": "hash:net", "values": [], "ssh": []}'),
])
def test_encoder_writes_records_as_ipset_list_entries(value, text):
    assert json.dumps(value, cls=SSHEncoder) == text


def test_encoder_output_follows_the_writer_settings():
    entry = ListModel(name="edges", type="hash:net", values=["127.0.0.1"], ssh=[port_entry()])
    assert json.dumps(entry, cls=SSHEncoder, indent=2) == (
        '{\n  "name": "edges",\n  "type": "hash:net",\n  "values": [\n    "127.0.0.1"\n  ],\n'
        '  "ssh": [\n    {\n      "dstport": 8080,\n      "target": "ACCEPT",\n      "protocol": "tcp"\n'
        '    }\n  ]\n}')


@pytest.mark.parametrize("value", [
    Ipset(list=[]),
    AddEdge(host="10.0.0.1"),
    object(),
    {1, 2},
    [ListModel(name="x", type="hash:net", values=[], ssh=[]), b"bytes"],
])
def test_encoder_refuses_anything_else(value):
    with pytest.raises(TypeError):
        json.dumps(value, cls=SSHEncoder)


def test_encoder_is_a_json_encoder():
    assert issubclass(SSHEncoder, json.JSONEncoder)
    assert SSHEncoder().encode(port_entry(1)) == '{"dstport": 1, "target": "ACCEPT", "protocol": "tcp"}'
