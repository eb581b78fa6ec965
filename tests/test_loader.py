"""The edge and peer loader (LoadEdgesAndPeers.farnoth) against the real ipset and
iptables: the vod step, then the stored edges and peers put back into their live sets in
each mode; a file it cannot take leaves its set as it was."""
import json

import pytest

from fenx.utils import farnoth
from fenx.utils.farnoth import LoadEdgesAndPeers
from helpers import (
    EDGES,
    ENGINE,
    IPSET_JSON,
    ORIGIN_MODE,
    PEERS,
    VOD_EDGES,
    VOD_PEERS,
    edge_record,
    input_rules,
    make_set,
    members,
    peer_record,
    port_rule,
    write,
)

pytestmark = pytest.mark.usefixtures("stored")


@pytest.fixture
def stored():
    """Two stored edges, one stored peer, an ipset list file with an "edges" entry, stale
    members in every set, and an engine file naming a vod address."""
    write(EDGES, [edge_record(id="73703031", unknown="ignored"),
                  edge_record(id="73703032", host="10.1.2.4", port=8080, name="sp02")])
    write(PEERS, [peer_record("t" * 40, ["10.0.0.1"], host="peer.test", port=5000, name="peer")])
    write(IPSET_JSON, {"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})
    write(ENGINE, "mode: origin\norigin: 10.9.9.9\nvod: 10.0.0.5\n")
    make_set("edges", "10.9.9.1")
    make_set("peers", "10.8.8.1")
    make_set("origin-peers", "10.7.7.1")
    make_set("vod", "10.6.6.1")


def test_the_loader_keeps_its_mode_and_chooses_its_files():
    assert LoadEdgesAndPeers(mode=ORIGIN_MODE).mode == ORIGIN_MODE
    for mode, edges, peers in ((ORIGIN_MODE, EDGES, PEERS), (("vod", ""), VOD_EDGES, VOD_PEERS), ("vod", VOD_EDGES,
                                                                                          VOD_PEERS)):
        loader = LoadEdgesAndPeers(mode=mode)
        assert (loader.get_edge_file_path(), loader.get_peers_file_path()) == (str(edges), str(peers))


def test_a_reload_replaces_the_sets_with_what_the_files_hold(shims):
    shims.wrap("ipset")
    peers_before = PEERS.read_bytes()

    assert LoadEdgesAndPeers(mode=ORIGIN_MODE).farnoth(ORIGIN_MODE) is None
    listed = [argv[2] for argv in shims.calls("ipset") if argv[1] == "list" and argv[2] != "-name"]

    assert listed == ["vod", "edges", "peers"]
    assert members("vod") == ["10.0.0.5"]
    assert members("edges") == ["10.1.2.3", "10.1.2.4"]
    assert members("peers") == ["10.0.0.1"]
    assert members("origin-peers") == ["10.7.7.1"]
    assert json.loads(IPSET_JSON.read_text())["list"][0]["values"] == ["10.1.2.3", "10.1.2.4"]
    assert PEERS.read_bytes() == peers_before
    assert [line for line in input_rules() if "match-set" in line] == [port_rule("peers", 5000)]


def test_a_reload_is_the_same_twice():
    loader = LoadEdgesAndPeers(mode=ORIGIN_MODE)
    loader.farnoth(ORIGIN_MODE)
    first = (members("edges"), members("peers"), input_rules(), IPSET_JSON.read_text(), PEERS.read_text())

    loader.farnoth(ORIGIN_MODE)

    assert (members("edges"), members("peers"), input_rules(), IPSET_JSON.read_text(), PEERS.read_text()) == first


def test_the_edge_mode_runs_the_vod_step_alone(monkeypatch):
    def unexpected(**kwargs):
        raise AssertionError("no controller in the edge mode")

    monkeypatch.setattr(farnoth, "EdgesController", unexpected)
    monkeypatch.setattr(farnoth, "PeersController", unexpected)

    LoadEdgesAndPeers(mode=("edge", "")).farnoth(("edge", "10.9.9.9"))

    assert members("vod") == ["10.0.0.5"]
    assert (members("edges"), members("peers")) == (["10.9.9.1"], ["10.8.8.1"])


@pytest.mark.parametrize("value", ["edge", "origin", ("origin",), ("origin", "10.9.9.9", "x"), None])
def test_a_value_that_is_no_mode_pair_runs_no_step(value):
    with pytest.raises((ValueError, TypeError)):
        LoadEdgesAndPeers(mode=ORIGIN_MODE).farnoth(value)
    assert (members("vod"), members("edges"), members("peers")) == (["10.6.6.1"], ["10.9.9.1"], ["10.8.8.1"])


def test_the_distribution_mode_reloads_the_origin_peers():
    mode = ("distribution", "10.9.9.9")

    LoadEdgesAndPeers(mode=mode).farnoth(mode)

    assert members("origin-peers") == ["10.0.0.1"]
    assert members("peers") == ["10.8.8.1"]
    assert members("edges") == ["10.1.2.3", "10.1.2.4"]
    assert port_rule("origin-peers", 5000) in input_rules()


def test_the_vod_mode_reads_the_vod_files_and_fills_the_edge_set():
    write(VOD_EDGES, [edge_record(id="76310000", host="10.3.0.1", name="v1")])
    write(VOD_PEERS, [peer_record("v" * 40, ["10.4.0.1"], host="vod-peer.test", port=5000, name="peer")])
    # The vod mode records its edges in vod.json, so ipset.json has no "edges" entry.
    write(IPSET_JSON, {"list": []})
    mode = ("vod", "")

    LoadEdgesAndPeers(mode=mode).farnoth(mode)

    assert members("edges") == ["10.3.0.1"]
    assert IPSET_JSON.read_text() == '{"list": []}'
    assert members("peers") == ["10.4.0.1"]
    # The peers controller keeps the regular peers file: a vod peer is new there.
    assert [p["host"] for p in json.loads(PEERS.read_text())] == ["peer.test", "vod-peer.test"]


@pytest.mark.parametrize("content", ["", "[]", "null"])
def test_an_empty_edges_file_empties_the_edge_set_and_goes_on(content):
    write(EDGES, content)

    LoadEdgesAndPeers(mode=ORIGIN_MODE).farnoth(ORIGIN_MODE)

    assert members("edges") == []
    assert members("peers") == ["10.0.0.1"]


@pytest.mark.parametrize("content, error", [
    pytest.param("[{", json.JSONDecodeError, id="not-json"),
    pytest.param([edge_record(id="73703031"), {"host": ["10.1.2.4"]}], ValueError, id="host-a-list"),
    pytest.param([edge_record(id="73703031"), "sp02"], TypeError, id="element-not-an-object"),
    pytest.param({"sp01": "10.1.2.3"}, TypeError, id="an-object"),
])
def test_an_edges_file_it_cannot_take_leaves_the_sets(content, error):
    write(EDGES, content)

    with pytest.raises(error):
        LoadEdgesAndPeers(mode=ORIGIN_MODE).farnoth(ORIGIN_MODE)
    assert (members("edges"), members("peers")) == (["10.9.9.1"], ["10.8.8.1"])


@pytest.mark.parametrize("content, error", [
    pytest.param("[{", json.JSONDecodeError, id="not-json"),
    pytest.param([peer_record("t" * 40, "10.0.0.1", host="a.test", port=5000, name="peer")], ValueError,
                 id="ips-not-a-list"),
    pytest.param([peer_record("t" * 40, ["10.0.0.1"], host="a.test", port=5000, name="peer"), 7], TypeError,
                 id="element-not-an-object"),
])
def test_a_peers_file_it_cannot_take_leaves_the_peer_set(content, error):
    write(PEERS, content)

    with pytest.raises(error):
        LoadEdgesAndPeers(mode=("origin", "")).clear_and_add_peers()
    assert members("peers") == ["10.8.8.1"]


def test_a_bad_peers_file_does_not_stop_the_edge_step():
    write(PEERS, "[{")
    write(ENGINE, "mode: origin\n")

    with pytest.raises(json.JSONDecodeError):
        LoadEdgesAndPeers(mode=ORIGIN_MODE).farnoth(ORIGIN_MODE)
    assert (members("edges"), members("peers")) == (["10.1.2.3", "10.1.2.4"], ["10.8.8.1"])


def test_peers_without_a_host_name_are_reapplied_not_copied():
    write(PEERS, [peer_record("a" * 40, ["10.0.0.1"], port=5000, name="peer"),
                  peer_record("b" * 40, ["10.0.0.2"], host="", port=5001, name="peer"),
                  peer_record("c" * 40, ["10.0.0.3"], host="peer.test", port=5002, name="peer"),
                  peer_record("d" * 40, [], port=5003, name="peer")])
    before = PEERS.read_bytes()
    loader = LoadEdgesAndPeers(mode=ORIGIN_MODE)

    loader.farnoth(ORIGIN_MODE)
    loader.farnoth(ORIGIN_MODE)

    assert PEERS.read_bytes() == before
    assert members("peers") == ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
    assert [port_rule("peers", port) for port in (5000, 5001, 5002)] == [
        line for line in input_rules() if "match-set peers" in line]
