"""The record types: what the host's request bodies and the stored entries validate into."""
import pydantic
import pytest

from fenx.models.hastrel import AddPeer
from fenx.models.junwick import AddEdge
from fenx.models.nerrowd import Iptables
from fenx.models.pellidor import SSH, Ipset, ListModel
from fenx.models.tolvik import AppendOperators
from fenx.models.vadrel import AppendIp
from fenx.models.wistral import AppendSet
from fenx.models.zembrin import CreateSet

IPTABLES_FIELDS = ["target", "protocol", "iin", "src", "srcport", "iout", "dst", "dstport"]
PORT_ENTRY = {"dstport": 8080, "target": "ACCEPT", "protocol": "tcp"}
SET_ENTRY = {"name": "edges", "type": "hash:net", "values": ["10.0.0.1", "10.1.0.0/16"], "ssh": [PORT_ENTRY]}


@pytest.mark.parametrize("record, module, fields", [
    (SSH, "fenx.models.pellidor", ["dstport", "target", "protocol"]),
    (ListModel, "fenx.models.pellidor", ["name", "type", "values", "ssh"]),
    (Ipset, "fenx.models.pellidor", ["list"]),
    (AddPeer, "fenx.models.hastrel",
     ["oid", "name", "ips", "host", "port", "peering", "token", "networkProtocol"]),
    (AddEdge, "fenx.models.junwick", ["id", "group", "description", "label", "host", "port", "name"]),
    (Iptables, "fenx.models.nerrowd", IPTABLES_FIELDS),
    (CreateSet, "fenx.models.zembrin", ["name", "typevar"]),
    (AppendIp, "fenx.models.vadrel", ["name", "ips"]),
    (AppendOperators, "fenx.models.tolvik", ["ip"]),
    (AppendSet, "fenx.models.wistral", ["name", "ip"]),
])
def test_records_are_plain_models_with_their_fields_in_order(record, module, fields):
    assert record.__bases__ == (pydantic.BaseModel,)
    assert (record.__module__, record.__qualname__) == (module, record.__name__)
    assert list(record.__fields__) == fields


# --- the ipset list records ------------------------------------------------------------

@pytest.mark.parametrize("given, dstport", [(8080, 8080), ("8080", 8080), ("22", 22)])
def test_port_entry_port_becomes_an_integer(given, dstport):
    assert SSH(dstport=given, target="ACCEPT", protocol="tcp").dstport == dstport


@pytest.mark.parametrize("record, values, failing", [
    (SSH, {"dstport": "ssh", "target": "ACCEPT", "protocol": "tcp"}, "dstport"),
    (SSH, {"dstport": None, "target": "ACCEPT", "protocol": "tcp"}, "dstport"),
    (SSH, {"dstport": 22, "protocol": "tcp"}, "target"),
    (ListModel, {"name": "edges", "type": "hash:net", "values": ["10.0.0.1"]}, "ssh"),
    (ListModel, {"name": "edges", "type": "hash:net", "values": "10.0.0.1", "ssh": []}, "values"),
    (ListModel, {"name": None, "type": "hash:net", "values": [], "ssh": []}, "name"),
    (ListModel, {"name": "edges", "type": "hash:net", "values": [],
                 "ssh": [{"dstport": "x", "target": "ACCEPT", "protocol": "tcp"}]}, "ssh"),
    (Ipset, {}, "list"),
    (Ipset, {"list": [{"name": "edges"}]}, "list"),
])
def test_ipset_list_records_reject_missing_null_and_unconvertible_values(record, values, failing):
    with pytest.raises(pydantic.ValidationError) as raised:
        record(**values)
    assert failing in {error["loc"][0] for error in raised.value.errors()}


def test_a_parsed_ipset_list_file_validates_into_nested_records():
    document = Ipset(**{"list": [SET_ENTRY, {"name": "public", "type": "hash:net", "values": [], "ssh": []}]})

    first, second = document.list
    assert isinstance(first, ListModel) and isinstance(first.ssh[0], SSH)
    assert (first.name, first.values, first.ssh[0].dstport) == ("edges", ["10.0.0.1", "10.1.0.0/16"], 8080)
    assert (second.name, second.ssh) == ("public", [])
    assert Ipset(list=[]).list == []
    assert document.dict() == {
        "list": [SET_ENTRY, {"name": "public", "type": "hash:net", "values": [], "ssh": []}]}


def test_ipset_list_records_keep_declaration_order_and_drop_extra_keys():
    entry = ListModel(ssh=[{"protocol": "tcp", "extra": 1, "target": "ACCEPT", "dstport": "8080"}],
                      values=["10.0.0.1"], comment="dropped", type="hash:net", name="edges")

    assert list(entry.dict()) == ["name", "type", "values", "ssh"]
    assert list(entry.dict()["ssh"][0]) == ["dstport", "target", "protocol"]
    assert entry.dict()["ssh"][0] == PORT_ENTRY
    assert not hasattr(entry, "comment") and not hasattr(entry.ssh[0], "extra")


def test_numbers_given_for_text_fields_become_decimal_text():
    entry = ListModel(name=7, type="hash:net", values=[10, "10.0.0.1"], ssh=[])
    assert (entry.name, entry.values) == ("7", ["10", "10.0.0.1"])


# --- peer and edge requests ------------------------------------------------------------

@pytest.mark.parametrize("record", [AddPeer, AddEdge])
def test_request_records_built_from_nothing_are_all_null(record):
    assert record().dict() == dict.fromkeys(record.__fields__)


def test_peer_request_from_a_stored_peer_record():
    stored = {"oid": 3, "name": "peer-a", "ips": ["10.0.0.1", "10.0.0.2"], "host": "peer-a.example",
              "port": 8080, "peering": "WAITING_PEER", "token": "t" * 40, "network_protocol": "both"}

    peer = AddPeer(**stored)

    assert peer.dict() == {"oid": "3", "name": "peer-a", "ips": ["10.0.0.1", "10.0.0.2"],
                           "host": "peer-a.example", "port": "8080", "peering": "WAITING_PEER",
                           "token": "t" * 40, "networkProtocol": None}


def test_edge_request_in_any_key_order_maps_in_declaration_order():
    edge = AddEdge(name="edge-1", port=8080, host="10.0.0.9", label="l", id="given", group="g",
                   description="d", extra="dropped")

    mapping = edge.dict()
    assert list(mapping.items()) == [("id", "given"), ("group", "g"), ("description", "d"), ("label", "l"),
                                     ("host", "10.0.0.9"), ("port", "8080"), ("name", "edge-1")]
    mapping["host"] = "changed"
    assert edge.host == "10.0.0.9"


@pytest.mark.parametrize("record, values, failing", [
    (AddPeer, {"ips": "10.0.0.1"}, "ips"),
    (AddPeer, {"ips": [{"address": "10.0.0.1"}]}, "ips"),
    (AddPeer, {"ips": {"a": "10.0.0.1"}}, "ips"),
    (AddPeer, {"host": ["peer-a.example"]}, "host"),
    (AddPeer, {"port": {"value": 80}}, "port"),
    (AddEdge, {"host": ["10.0.0.1"]}, "host"),
    (AddEdge, {"id": {"x": 1}}, "id"),
])
def test_request_records_reject_unconvertible_values(record, values, failing):
    with pytest.raises(pydantic.ValidationError) as raised:
        record(**values)
    assert [error["loc"][0] for error in raised.value.errors()] == [failing]


@pytest.mark.parametrize("values, expected", [
    ({"ips": []}, {"ips": []}),
    ({"ips": None}, {"ips": None}),
    ({"ips": [5, "10.0.0.1"]}, {"ips": ["5", "10.0.0.1"]}),
    ({"oid": None, "port": "not a number"}, {"oid": None, "port": "not a number"}),
    ({"networkProtocol": "", "name": " Peer "}, {"networkProtocol": "", "name": " Peer "}),
])
def test_peer_request_accepts_any_text_and_null(values, expected):
    peer = AddPeer(**values)
    assert {key: getattr(peer, key) for key in expected} == expected


# --- rule and set requests -------------------------------------------------------------

def test_rule_with_every_field_empty_is_valid():
    rule = Iptables(**dict.fromkeys(IPTABLES_FIELDS, ""))
    assert rule.dict() == dict.fromkeys(IPTABLES_FIELDS, "")


def test_rule_keeps_exactly_its_eight_fields_in_order():
    values = {name: f" {name.upper()} " for name in reversed(IPTABLES_FIELDS)}
    rule = Iptables(**values, comment="dropped")

    assert list(rule.dict().items()) == [(name, f" {name.upper()} ") for name in IPTABLES_FIELDS]
    assert not hasattr(rule, "comment")


@pytest.mark.parametrize("field", IPTABLES_FIELDS)
@pytest.mark.parametrize("how", ["missing", "null", "list"])
def test_rule_requires_each_field_as_text(field, how):
    values = dict.fromkeys(IPTABLES_FIELDS, "")
    if how == "missing":
        del values[field]
    else:
        values[field] = None if how == "null" else ["ACCEPT"]
    with pytest.raises(pydantic.ValidationError) as raised:
        Iptables(**values)
    assert [error["loc"][0] for error in raised.value.errors()] == [field]


@pytest.mark.parametrize("record, values, expected", [
    (CreateSet, {"name": "central-peers", "typevar": "hash:net"},
     {"name": "central-peers", "typevar": "hash:net"}),
    (AppendIp, {"name": "vod", "ips": []}, {"name": "vod", "ips": []}),
    (AppendIp, {"ips": ["10.0.0.1", 5], "name": "Vod ", "x": 1}, {"name": "Vod ", "ips": ["10.0.0.1", "5"]}),
    (AppendOperators, {"ip": "10.0.0.1"}, {"ip": "10.0.0.1"}),
    (AppendSet, {"ip": "10.0.0.1", "name": "central-peers"}, {"name": "central-peers", "ip": "10.0.0.1"}),
    (AppendSet, {"name": 1, "ip": 2, "extra": 3}, {"name": "1", "ip": "2"}),
])
def test_set_requests_read_back_their_values(record, values, expected):
    assert list(record(**values).dict().items()) == list(expected.items())


@pytest.mark.parametrize("record, values, failing", [
    (CreateSet, {"name": "central-peers"}, "typevar"),
    (CreateSet, {"name": None, "typevar": "hash:net"}, "name"),
    (AppendIp, {"name": "vod"}, "ips"),
    (AppendIp, {"name": "vod", "ips": "10.0.0.1"}, "ips"),
    (AppendOperators, {}, "ip"),
    (AppendOperators, {"ip": None}, "ip"),
    (AppendSet, {"name": "central-peers"}, "ip"),
    (AppendSet, {"ip": "10.0.0.1"}, "name"),
    (AppendSet, {"name": "central-peers", "ip": None}, "ip"),
    (AppendSet, {"name": ["central-peers"], "ip": "10.0.0.1"}, "name"),
])
def test_set_requests_require_their_fields(record, values, failing):
    with pytest.raises(pydantic.ValidationError) as raised:
        record(**values)
    assert [error["loc"][0] for error in raised.value.errors()] == [failing]
