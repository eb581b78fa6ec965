"""The VOD set in the kernel and the vod step."""
import json

import pytest

from fenx.utils.morvane import Utils
from helpers import ENGINE, IPSET_JSON, PEERS, VOD_ENGINE, VOD_PEERS, members, printed, run, write


def engine(path, vod):
    write(path, f"mode: origin\nvod: {vod}\norigin: 10.0.0.9\n")


# ---------------------------------------------------------------------------------------
# check_vod


@pytest.mark.parametrize("create, vodip, expected", [
    pytest.param([], "10.0.0.1", False, id="no-set"),
    pytest.param(["hash:net"], "10.0.0.1", False, id="empty-set"),
    pytest.param(["hash:net", "10.0.0.1"], "10.0.0.1", True, id="member"),
    pytest.param(["hash:net", "10.0.0.1"], "10.0.0.1 ", False, id="trailing-blank"),
    pytest.param(["hash:net", "10.0.0.1"], "10.0.0.2", False, id="other-address"),
    pytest.param(["hash:net", "10.0.0.0/24"], "10.0.0.1", False, id="network-holding-it"),
    pytest.param(["hash:net", "10.0.0.0/24"], "10.0.0.0/24", True, id="network"),
    pytest.param(["hash:net timeout 600", "10.0.0.1"], "10.0.0.1", False, id="member-with-timeout"),
])
def test_check_vod(capsys, create, vodip, expected):
    if create:
        run("ipset", "create", "vod", *create[0].split())
    for member in create[1:]:
        run("ipset", "add", "vod", member)

    assert Utils.check_vod(vodip) is expected
    assert capsys.readouterr().out == ""


def test_check_vod_without_members_marker(shims):
    shims.wrap("ipset")
    shims.fail(r"^ipset list vod$", status=0, stdout="Name: vod\n10.0.0.1\n")
    assert Utils.check_vod("10.0.0.1") is False


def test_check_vod_without_ipset_raises(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        Utils.check_vod("10.0.0.1")


# ---------------------------------------------------------------------------------------
# load_vod


@pytest.mark.parametrize("vod", ["null", "127.0.0.1", "", None])
def test_load_vod_without_a_vod_server_only_empties_the_set(shims, capsys, vod):
    run("ipset", "create", "vod", "hash:net")
    run("ipset", "add", "vod", "10.5.5.5")
    if vod is not None:
        engine(ENGINE, vod)
    shims.wrap("ipset")

    assert Utils.load_vod("origin") is None

    assert members("vod") == []
    assert [call for call in shims.calls() if call[1] in ("create", "-A")] == []
    assert not PEERS.exists() and not IPSET_JSON.exists()
    assert printed(capsys) == ["Members for block vod cleared successfully."]


def test_load_vod_without_a_vod_server_creates_no_set(capsys):
    engine(ENGINE, "null")
    Utils.load_vod("origin")
    assert members("vod") is None
    assert printed(capsys) == ["O conjunto 'vod' não existe."]


@pytest.mark.parametrize("peers", [None, b""])
def test_load_vod_fills_the_set_and_writes_a_missing_or_blank_peers_file(capsys, peers):
    engine(ENGINE, "10.20.30.40")
    if peers is not None:
        PEERS.write_bytes(peers)

    assert Utils.load_vod("origin") is None

    assert members("vod") == ["10.20.30.40"]
    assert PEERS.read_bytes() == b"[ ]"
    assert printed(capsys) == ["O conjunto 'vod' não existe."]


def test_load_vod_replaces_the_old_member():
    run("ipset", "create", "vod", "hash:net")
    run("ipset", "add", "vod", "10.5.5.5")
    engine(ENGINE, "10.20.30.40")

    Utils.load_vod("origin")

    assert members("vod") == ["10.20.30.40"]


def test_load_vod_brings_stored_peers_into_the_ipset_list_file():
    engine(ENGINE, "10.20.30.40")
    peers = [{"host": "p.example", "ips": ["10.1.1.1"], "port": 7000}]
    PEERS.write_text(json.dumps(peers))
    IPSET_JSON.write_text(json.dumps({"list": [{"name": "peers", "type": "hash:net", "values": [], "ssh": []}]}))

    Utils.load_vod("origin")

    assert json.loads(PEERS.read_text()) == peers
    assert IPSET_JSON.read_text() == (
        '{"list": [{"name": "peers", "type": "hash:net", "values": ["10.1.1.1"], '
        '"ssh": [{"dstport": 7000, "target": "ACCEPT", "protocol": "tcp"}]}]}')


def test_load_vod_reads_the_engine_file_of_the_mode_and_keeps_the_zul_peers_file():
    engine(VOD_ENGINE, "10.20.30.40")
    engine(ENGINE, "10.99.99.99")

    Utils.load_vod("vod")

    assert members("vod") == ["10.20.30.40"]
    assert PEERS.read_bytes() == b"[ ]"
    assert not VOD_PEERS.exists()


@pytest.mark.parametrize("failing, ran", [
    (r"^ipset create vod", [["ipset", "create", "vod", "hash:net", "-exist"]]),
    (r"^ipset -A vod", [["ipset", "create", "vod", "hash:net", "-exist"], ["ipset", "-A", "vod", "10.20.30.40"]]),
])
def test_load_vod_reports_a_failing_set_command_and_goes_on(shims, capsys, failing, ran):
    engine(ENGINE, "10.20.30.40")
    shims.wrap("ipset")
    shims.fail(failing, status=2)

    assert Utils.load_vod("origin") is None

    assert [call for call in shims.calls() if call[1] in ("create", "-A")] == ran
    lines = printed(capsys)
    assert lines[0] == "O conjunto 'vod' não existe."
    [error] = lines[1:]
    assert repr(ran[-1]) in error and "2" in error
    assert members("vod") in (None, [])
    assert PEERS.read_bytes() == b"[ ]"


def test_load_vod_reads_an_engine_file_with_crlf_line_ends(capsys):
    ENGINE.write_bytes(b"mode: origin\r\nvod: 10.20.30.40\r\norigin: 10.0.0.9\r\n")

    Utils.load_vod("origin")

    assert members("vod") == ["10.20.30.40"]
    assert printed(capsys) == ["O conjunto 'vod' não existe."]


# Anything but the three "no server" values is an address to the vod step, but only what
# set "vod" takes reaches ipset (which would resolve a name itself, or read "-..." as an
# option); the peers step runs all the same.
@pytest.mark.parametrize("vod", [" 10.20.30.40", "10.9.9.300", "vod.example", "-exist", "1.2.3.4/0"])
def test_load_vod_skips_an_address_the_set_refuses(shims, capsys, vod):
    engine(ENGINE, vod)
    shims.wrap("ipset")

    Utils.load_vod("origin")

    assert [call for call in shims.calls() if call[1] in ("create", "-A")] == []
    assert members("vod") is None
    assert PEERS.read_bytes() == b"[ ]"
    assert printed(capsys) == ["O conjunto 'vod' não existe.", f"[WARN] Endereço inválido ignorado: {vod!r}"]


def test_load_vod_adds_the_canonical_text():
    engine(ENGINE, "10.20.30.40/32")
    Utils.load_vod("origin")
    assert members("vod") == ["10.20.30.40"]


def test_load_vod_adds_no_rule(shims):
    engine(ENGINE, "10.20.30.40")
    shims.wrap("iptables")
    Utils.load_vod("origin")
    assert shims.calls("iptables") == []
    assert run("iptables", "-S").stdout.splitlines() == [
        "-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]


def test_load_vod_propagates_an_unparsable_peers_file():
    engine(ENGINE, "10.20.30.40")
    PEERS.write_text("[{")
    with pytest.raises(json.JSONDecodeError):
        Utils.load_vod("origin")
    assert members("vod") == ["10.20.30.40"]
