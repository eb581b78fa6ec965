"""The member check against ipset itself: for every form a list file, a request or a resolver
may hand in, and for every set type the system creates, what the check keeps is what `ipset
add` takes and means, and what ipset refuses the check refuses. A hash:ip entry keeps its
members in prefix form through every rebuild."""
import ipaddress
import json

import pytest

from fenx.controllers.distribution import DistributionController
from fenx.controllers.regular import RegularController
from fenx.utils.morvane import Utils
from helpers import IPSET_DISTRIBUTION_JSON, IPSET_JSON, members, port_entry, port_rules, printed, run

# The check keeps nothing and ipset refuses it too.
REFUSED = "refused"
# The check keeps nothing, but ipset takes the form: with a meaning the list files do not
# allow (octal, a short or integer address, a range, a name it resolves itself), or a
# member it refuses in any other spelling (0.0.0.0 in a hash:ip set).
ON_PURPOSE = "refused on purpose"

# form: (value, what the check keeps for a hash:net set, for a hash:ip set)
FORMS = {
    "address": ("192.0.2.10", "192.0.2.10", "192.0.2.10"),
    "host-network": ("203.0.113.7/32", "203.0.113.7", "203.0.113.7"),
    "network-30": ("198.51.100.8/30", "198.51.100.8/30", "198.51.100.8/30"),
    "network-30-host-bits": ("198.51.100.9/30", "198.51.100.8/30", "198.51.100.9/30"),
    "network-24": ("203.0.113.0/24", "203.0.113.0/24", "203.0.113.0/24"),
    "network-16-widest-on-hash-ip": ("10.20.0.0/16", "10.20.0.0/16", "10.20.0.0/16"),
    "network-15": ("10.20.0.0/15", "10.20.0.0/15", REFUSED),
    "network-8": ("10.0.0.0/8", "10.0.0.0/8", REFUSED),
    "network-1": ("128.0.0.0/1", "128.0.0.0/1", REFUSED),
    "last-address-network": ("255.255.255.255/30", "255.255.255.252/30", "255.255.255.255/30"),
    "zero": ("0.0.0.0", "0.0.0.0", REFUSED),
    "zero-host-network": ("0.0.0.0/32", "0.0.0.0", REFUSED),
    "zero-network": ("0.0.0.0/30", "0.0.0.0/30", REFUSED),
    "network-holding-zero": ("0.0.0.1/30", "0.0.0.0/30", ON_PURPOSE),
    "prefix-0": ("10.0.0.0/0", REFUSED, REFUSED),
    "everything": ("0.0.0.0/0", REFUSED, REFUSED),
    "prefix-33": ("10.0.0.0/33", REFUSED, REFUSED),
    "prefix-leading-zero": ("10.0.0.0/08", REFUSED, REFUSED),
    "prefix-octal": ("10.0.0.0/030", ON_PURPOSE, ON_PURPOSE),
    "prefix-plus": ("10.0.0.0/+24", ON_PURPOSE, ON_PURPOSE),
    "prefix-empty": ("10.0.0.1/", REFUSED, REFUSED),
    "netmask": ("10.0.0.0/255.255.255.0", REFUSED, REFUSED),
    "octal": ("010.1.1.1", ON_PURPOSE, ON_PURPOSE),
    "short": ("10.1", ON_PURPOSE, ON_PURPOSE),
    "range": ("10.0.0.1-10.0.0.5", ON_PURPOSE, ON_PURPOSE),
    "integer": ("167772161", ON_PURPOSE, ON_PURPOSE),
    "host-name": ("admin.example", ON_PURPOSE, ON_PURPOSE),
    "octet-over-255": ("10.0.0.256", REFUSED, REFUSED),
    "ipv6": ("2001:db8::1", REFUSED, REFUSED),
    "blank": ("", REFUSED, REFUSED),
    "leading-blank": (" 10.0.0.1", REFUSED, REFUSED),
    "trailing-blank": ("10.0.0.1 ", REFUSED, REFUSED),
    "leading-dash": ("-10.0.0.1", REFUSED, REFUSED),
    "non-ascii-digit": ("10.0.0.\u0661", REFUSED, REFUSED),
}

# The set types the system creates, as it creates them: the list files' entries (hash:net,
# hash:ip) and the peer and edge sets.
CREATIONS = {
    "hash:net": ["hash:net"],
    "hash:net-inet-1024": ["hash:net", "family", "inet", "hashsize", "1024"],
    "hash:ip": ["hash:ip"],
}


def checked(set_type, value):
    """What the member check keeps of `value` for an entry of `set_type`: the text that
    add_ip_to_ipset_json records, or None after its line naming the value."""
    IPSET_JSON.write_text(json.dumps({"list": [{"name": "admins", "type": set_type, "values": [], "ssh": []}]}))
    Utils.add_ip_to_ipset_json("admins", value, "origin")
    (recorded,) = json.loads(IPSET_JSON.read_text())["list"]
    return recorded["values"][0] if recorded["values"] else None


def added(creation, value):
    """What a fresh set made as `creation` holds after `ipset add` of `value`, or None when
    ipset refuses it."""
    run("ipset", "destroy", "probe", check=False)
    run("ipset", "create", "probe", *creation)
    if run("ipset", "add", "probe", value, check=False).returncode != 0:
        return None
    return members("probe")


def held(set_type, member):
    """What a set of `set_type` holds for the member text `member`: a hash:ip set each address
    of a network, a hash:net set the network itself."""
    if set_type == "hash:ip":
        return sorted(str(address) for address in ipaddress.ip_network(member, strict=False))
    return [member]


@pytest.mark.parametrize("creation", CREATIONS.values(), ids=CREATIONS.keys())
@pytest.mark.parametrize("value, on_net, on_ip", FORMS.values(), ids=FORMS.keys())
def test_the_check_takes_what_ipset_takes(creation, value, on_net, on_ip, hosts, capsys):
    hosts({"admin.example": ["192.0.2.50"]})
    set_type = creation[0]
    expected = on_ip if set_type == "hash:ip" else on_net

    kept = checked(set_type, value)
    in_set = added(creation, value)

    if expected in (REFUSED, ON_PURPOSE):
        assert kept is None
        assert printed(capsys) == [f"[WARN] Endereço inválido ignorado: {value!r}"]
        # A form refused on purpose is one ipset takes: if it stops taking it, it moves to REFUSED.
        assert (in_set is not None) == (expected == ON_PURPOSE)
    else:
        assert kept == expected
        assert in_set == held(set_type, kept)
        # The rebuilds hand ipset the kept text: it means what the file's text means.
        assert added(creation, kept) == in_set


# An administrators' entry of single addresses written in every form the file allows.
ADMINS_BY_ADDRESS = {"name": "admins", "type": "hash:ip",
                     "values": ["203.0.113.7/32", "198.51.100.8/30", "192.0.2.10"], "ssh": [port_entry(22)]}
ADMINS_ADDRESSES = ["192.0.2.10", "198.51.100.10", "198.51.100.11", "198.51.100.8", "198.51.100.9", "203.0.113.7"]

REBUILDS = {
    "load": (IPSET_JSON, lambda: RegularController(("origin", ""), None).load()),
    "distribution-reset": (IPSET_DISTRIBUTION_JSON,
                           lambda: DistributionController(("distribution", ""), None).reset()),
}


@pytest.mark.parametrize("path, rebuild", REBUILDS.values(), ids=REBUILDS.keys())
def test_a_rebuild_keeps_every_member_of_a_hash_ip_entry(path, rebuild, capsys):
    path.write_text(json.dumps({"list": [ADMINS_BY_ADDRESS]}))

    assert rebuild() is None

    assert members("admins") == ADMINS_ADDRESSES
    assert len(port_rules("admins")) == 1
    assert not [line for line in printed(capsys) if line.startswith("[WARN] Valor ignorado")]
    assert json.loads(path.read_text())["list"][0] == ADMINS_BY_ADDRESS
