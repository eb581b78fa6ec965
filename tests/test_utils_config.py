"""The ipset list files: reading them by mode name, and recording one address in a set entry."""
import json
import os
import shutil

import pytest

from fenx.utils.morvane import Utils
from helpers import FIREWALL_DIR, IPSET_JSON, run
from helpers import printed as lines_printed

FILES_BY_MODE = [
    ("origin", "ipset.json"),
    ("edge", "ipset-edges.json"),
    ("distribution", "ipset-distribution.json"),
    ("vod", "vod.json"),
    ("", "ipset.json"),
    ("Vod", "ipset.json"),
    ("something-else", "ipset.json"),
]


@pytest.fixture
def printed(capsys):
    """The lines printed so far, consumed."""
    return lambda: lines_printed(capsys)


# --- load_config -----------------------------------------------------------------------

@pytest.mark.parametrize("mode, name", FILES_BY_MODE)
def test_load_config_reads_the_file_of_the_mode(mode, name, printed):
    (FIREWALL_DIR / name).write_text('{"list": [{"name": "mine", "values": ["10.0.0.1"]}], "other": true}')
    assert Utils.load_config(mode) == {"list": [{"name": "mine", "values": ["10.0.0.1"]}], "other": True}
    assert printed() == []


@pytest.mark.parametrize("mode, name", FILES_BY_MODE)
def test_load_config_without_a_file(mode, name, printed):
    assert Utils.load_config(mode) == {"list": []}
    assert printed() == [f"[WARN] Arquivo de configuração não encontrado: /etc/fenx-net-firewall/{name}"]


def test_load_config_returns_a_new_empty_mapping_every_time():
    first = Utils.load_config("edge")
    first["list"].append("changed")
    assert Utils.load_config("edge") == {"list": []}


@pytest.mark.parametrize("content", ["", "{", '{"list": []', "not json", '{"list": [],}', "\n"])
def test_load_config_with_invalid_json(content, printed):
    IPSET_JSON.write_text(content)
    assert Utils.load_config("origin") == {"list": []}
    (line,) = printed()
    prefix = "[ERRO] Falha ao interpretar JSON em /etc/fenx-net-firewall/ipset.json: "
    assert line.startswith(prefix) and len(line) > len(prefix)


@pytest.mark.parametrize("content", ["[]", '{"sets": []}', '"list"', "5", "null", '[{"list": []}]'])
def test_load_config_with_the_wrong_structure(content, printed):
    (FIREWALL_DIR / "ipset-distribution.json").write_text(content)
    assert Utils.load_config("distribution") == {"list": []}
    assert printed() == ["[WARN] Estrutura inválida em /etc/fenx-net-firewall/ipset-distribution.json, "
                         "retornando padrão vazio"]


@pytest.mark.parametrize("content, parsed", [
    ('{"list": 5}', {"list": 5}),
    ('{"list": null}', {"list": None}),
    ('{"list": [1, "x"]}', {"list": [1, "x"]}),
    ('{\n  "z": 1,\n  "list": []\n}', {"z": 1, "list": []}),
])
def test_load_config_checks_only_for_the_list_key(content, parsed, printed):
    IPSET_JSON.write_text(content)
    result = Utils.load_config("origin")
    assert list(result.items()) == list(parsed.items())
    assert printed() == []


def test_load_config_lets_other_read_failures_through(printed):
    IPSET_JSON.mkdir()
    with pytest.raises(IsADirectoryError):
        Utils.load_config("origin")
    assert printed() == []


# --- add_ip_to_ipset_json --------------------------------------------------------------

def entry_text(name, values, indent="    "):
    """A created set entry in the indented layout, at the depth of the "list" array."""
    members = ",\n".join(f'{indent}    "{value}"' for value in values)
    return (f'{indent}{{\n{indent}  "name": "{name}",\n{indent}  "type": "hash:net",\n'
            f'{indent}  "values": [\n{members}\n{indent}  ],\n{indent}  "ssh": []\n{indent}}}')


@pytest.mark.parametrize("mode, name", FILES_BY_MODE)
def test_add_ip_creates_the_file_of_the_mode(mode, name, printed):
    assert Utils.add_ip_to_ipset_json("origin", "10.0.0.1", mode) is None

    assert (FIREWALL_DIR / name).read_bytes() == (
        b'{\n  "list": [\n    {\n      "name": "origin",\n      "type": "hash:net",\n      "values": [\n'
        b'        "10.0.0.1"\n      ],\n      "ssh": []\n    }\n  ]\n}')
    # Nothing beside it: no temporary file, no lock file.
    assert sorted(os.listdir(FIREWALL_DIR)) == [name]
    assert printed() == []


def test_add_ip_to_an_empty_file_writes_only_the_new_entry(printed):
    IPSET_JSON.write_text("")
    Utils.add_ip_to_ipset_json("vod", "10.0.0.5", "origin")
    assert IPSET_JSON.read_text() == '{\n  "list": [\n' + entry_text("vod", ["10.0.0.5"]) + "\n  ]\n}"
    assert printed() == []


PORT = {"dstport": 8080, "target": "ACCEPT", "protocol": "tcp"}


def ordered(text):
    """Parsed JSON whose objects are lists of pairs, so that key order counts."""
    return json.loads(text, object_pairs_hook=list)


@pytest.mark.parametrize("before, set_name, ip, after", [
    pytest.param(
        {"list": [{"name": "vod", "type": "hash:net", "values": ["10.0.0.1"], "ssh": []}]},
        "vod", "10.0.0.2",
        {"list": [{"name": "vod", "type": "hash:net", "values": ["10.0.0.1", "10.0.0.2"], "ssh": []}]},
        id="appended to the entry"),
    pytest.param(
        {"list": [{"name": "vod", "type": "hash:net", "values": ["10.0.0.1"], "ssh": [PORT]}]},
        "vod", "10.0.0.1",
        {"list": [{"name": "vod", "type": "hash:net", "values": ["10.0.0.1"], "ssh": [PORT]}]},
        id="already held"),
    pytest.param(
        {"list": [{"name": "vod", "values": ["a"]}, {"name": "vod", "values": ["b"]}]},
        "vod", "10.0.0.3",
        {"list": [{"name": "vod", "values": ["a", "10.0.0.3"]}, {"name": "vod", "values": ["b"]}]},
        id="first of two entries only"),
    pytest.param(
        {"list": [{"name": "vod", "type": "list:set", "values": ["edges"], "ssh": []}]},
        "vod", "10.0.0.4",
        {"list": [{"name": "vod", "type": "list:set", "values": ["edges", "10.0.0.4"], "ssh": []}]},
        id="any type"),
    pytest.param(
        {"list": [{"name": "origin", "ssh": [], "type": "hash:net"}]},
        "origin", "10.0.0.5",
        {"list": [{"name": "origin", "ssh": [], "type": "hash:net", "values": ["10.0.0.5"]}]},
        id="entry without values"),
    pytest.param(
        {"list": [{"type": "hash:net", "values": []}, {"name": "Origin", "values": []},
                  {"name": "origin ", "values": []}]},
        "origin", "10.0.0.6",
        {"list": [{"type": "hash:net", "values": []}, {"name": "Origin", "values": []},
                  {"name": "origin ", "values": []},
                  {"name": "origin", "type": "hash:net", "values": ["10.0.0.6"], "ssh": []}]},
        id="names match whole and case-sensitive"),
    pytest.param(
        {"list": [{"name": "vod", "values": ["10.0.0.7/32"]}]},
        "vod", "10.0.0.7",
        {"list": [{"name": "vod", "values": ["10.0.0.7/32", "10.0.0.7"]}]},
        id="members compare as whole text"),
    pytest.param(
        {"version": 2, "list": [], "extra": {"b": 1, "a": [1, 2]}},
        "vod", "10.0.0.8",
        {"version": 2, "list": [{"name": "vod", "type": "hash:net", "values": ["10.0.0.8"], "ssh": []}],
         "extra": {"b": 1, "a": [1, 2]}},
        id="other keys kept in their order"),
])
def test_add_ip_updates_the_first_matching_entry(before, set_name, ip, after, printed):
    # Written on one line: the rewrite comes back indented whatever the layout it read.
    IPSET_JSON.write_text(json.dumps(before))
    Utils.add_ip_to_ipset_json(set_name, ip, "origin")

    text = IPSET_JSON.read_text()
    assert ordered(text) == ordered(json.dumps(after))
    assert text.startswith("{\n  ") and text.endswith("\n}")
    assert printed() == []


@pytest.mark.parametrize("before, set_name, ip, value", [
    pytest.param(None, "vod", "10.9.9.300", None, id="no-address"),
    pytest.param(None, "vod", "vod.example", None, id="a-name"),
    pytest.param(None, "origin", "1.2.3.4/0", None, id="prefix-0"),
    pytest.param(None, "origin", "10.0.0.0/255.0.0.0", None, id="netmask"),
    pytest.param({"list": [{"name": "vod", "type": "hash:ip", "values": []}]}, "vod", "10.0.0.5/24", "10.0.0.5/24",
                 id="network-into-a-set-of-addresses-as-written"),
    pytest.param({"list": [{"name": "vod", "type": "hash:ip", "values": []}]}, "vod", "0.0.0.0", None,
                 id="zero-into-a-set-of-addresses"),
    pytest.param({"list": [{"name": "vod", "type": "hash:ip", "values": []}]}, "vod", "10.0.0.1", "10.0.0.1",
                 id="address-into-a-set-of-addresses"),
    pytest.param(None, "vod", "10.0.0.5/24", "10.0.0.0/24", id="network-canonical"),
    pytest.param(None, "vod", "10.0.0.5/32", "10.0.0.5", id="host-network-canonical"),
])
def test_add_ip_records_only_what_the_set_takes(before, set_name, ip, value, printed):
    if before is not None:
        IPSET_JSON.write_text(json.dumps(before))
    Utils.add_ip_to_ipset_json(set_name, ip, "origin")

    if value is None:
        assert (IPSET_JSON.read_text() if IPSET_JSON.exists() else None) == (before and json.dumps(before))
        assert printed() == [f"[WARN] Endereço inválido ignorado: {ip!r}"]
    else:
        assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == [value]
        assert printed() == []


def test_add_ip_writes_the_indented_layout_byte_for_byte():
    IPSET_JSON.write_text(
        '{"list": [{"name": "peers", "type": "hash:net", "values": ["10.0.0.1"], '
        '"ssh": [{"dstport": 8080, "target": "ACCEPT", "protocol": "tcp"}]}, '
        '{"name": "empty", "type": "hash:net", "values": [], "ssh": []}], "meta": {}}')
    Utils.add_ip_to_ipset_json("peers", "10.0.0.2", "origin")

    assert IPSET_JSON.read_bytes() == (
        b'{\n'
        b'  "list": [\n'
        b'    {\n'
        b'      "name": "peers",\n'
        b'      "type": "hash:net",\n'
        b'      "values": [\n'
        b'        "10.0.0.1",\n'
        b'        "10.0.0.2"\n'
        b'      ],\n'
        b'      "ssh": [\n'
        b'        {\n'
        b'          "dstport": 8080,\n'
        b'          "target": "ACCEPT",\n'
        b'          "protocol": "tcp"\n'
        b'        }\n'
        b'      ]\n'
        b'    },\n'
        b'    {\n'
        b'      "name": "empty",\n'
        b'      "type": "hash:net",\n'
        b'      "values": [],\n'
        b'      "ssh": []\n'
        b'    }\n'
        b'  ],\n'
        b'  "meta": {}\n'
        b'}')


@pytest.mark.parametrize("set_name, escaped_name", [
    ("a\u00e7o", "a\\u00e7o"),
    ('quo"te\\back/slash', 'quo\\"te\\\\back/slash'),
    ("x\ty\nz", "x\\ty\\nz"),
    ("\x01\x7f\u20ac", "\\u0001\\u007f\\u20ac"),
    ("\U0001f600\b\f\r", "\\ud83d\\ude00\\b\\f\\r"),
])
def test_add_ip_writes_pure_ascii_with_json_escapes(set_name, escaped_name):
    Utils.add_ip_to_ipset_json(set_name, "10.0.0.1", "origin")

    raw = IPSET_JSON.read_bytes()
    assert raw.decode("ascii") == '{\n  "list": [\n' + entry_text(escaped_name, ["10.0.0.1"]) + "\n  ]\n}"
    assert json.loads(raw) == {"list": [{"name": set_name, "type": "hash:net", "values": ["10.0.0.1"], "ssh": []}]}


@pytest.mark.parametrize("content", ["{", "not json", '{"list": [}', " ", "\n\n"])
def test_add_ip_leaves_an_unparsable_file_untouched(content, printed):
    IPSET_JSON.write_text(content)
    assert Utils.add_ip_to_ipset_json("vod", "10.0.0.1", "origin") is None

    assert IPSET_JSON.read_text() == content
    (line,) = printed()
    prefix = "[ERRO] Falha ao interpretar JSON em /etc/fenx-net-firewall/ipset.json: "
    assert line.startswith(prefix) and len(line) > len(prefix)
    assert sorted(os.listdir(FIREWALL_DIR)) == ["ipset.json"]


@pytest.mark.parametrize("content", [
    "[]", '{"sets": []}', "null", '"text"', "7",
    '{"list": 5}', '{"list": null}', '{"list": {}}', '{"list": "vod"}',
    '{"list": ["vod"]}', '{"list": ["name"]}', '{"list": [5, {"name": "vod", "values": []}]}',
    '{"list": [["name"]]}', '{"list": [{"name": "vod", "values": null}]}',
])
def test_add_ip_fails_on_the_wrong_structure_and_keeps_the_file(content, printed):
    IPSET_JSON.write_text(content)
    # Each structure fails with the error Python gives for it.
    with pytest.raises(Exception):  # noqa: B017
        Utils.add_ip_to_ipset_json("vod", "10.0.0.1", "origin")
    assert IPSET_JSON.read_text() == content
    assert sorted(os.listdir(FIREWALL_DIR)) == ["ipset.json"]
    assert printed() == []


def test_add_ip_without_the_directory_fails():
    shutil.rmtree(FIREWALL_DIR)
    with pytest.raises(FileNotFoundError):
        Utils.add_ip_to_ipset_json("vod", "10.0.0.1", "origin")
    assert not FIREWALL_DIR.exists()


def test_add_ip_lets_other_read_failures_through():
    IPSET_JSON.mkdir()
    with pytest.raises(IsADirectoryError):
        Utils.add_ip_to_ipset_json("vod", "10.0.0.1", "origin")
    assert os.listdir(IPSET_JSON) == []


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664])
def test_add_ip_keeps_the_mode_of_the_file_it_replaces(mode):
    IPSET_JSON.write_text('{"list": []}')
    IPSET_JSON.chmod(mode)
    inode = IPSET_JSON.stat().st_ino

    Utils.add_ip_to_ipset_json("vod", "10.0.0.1", "origin")

    status = IPSET_JSON.stat()
    assert status.st_mode & 0o7777 == mode
    # Replaced by a rename, never truncated in place.
    assert status.st_ino != inode
    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == ["10.0.0.1"]


def test_add_ip_touches_no_live_set():
    Utils.add_ip_to_ipset_json("vod", "10.0.0.1", "origin")
    assert run("ipset", "list", "-name").stdout == ""
