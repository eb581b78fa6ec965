"""The filter table as table rows, read by the base controller's parser and by the
distribution controller's own: on the real tool's output, and on listings fed through a
stand-in `iptables` for the layouts the tool does not print by itself."""
import subprocess

import pytest

from fenx.controllers.distribution import DistributionController
from fenx.controllers.regular import RegularController
from helpers import run

CONTROLLERS = [RegularController(("origin", ""), None), DistributionController("distribution", None)]
BOTH = pytest.mark.parametrize("controller", CONTROLLERS, ids=["base", "distribution"])

# The protocol column is a name in some iptables versions and a number in others.
PROTOCOL_NUMBERS = {"all": "0", "icmp": "1", "tcp": "6", "udp": "17"}


def row(num, target, protocol, src="0.0.0.0/0", dst="0.0.0.0/0", iin="-", iout="-", srcport="-",
        dstport="-", chain="INPUT", packets="0", bytes_="0"):
    return {"num": num, "packets": packets, "bytes": bytes_, "target": target, "protocol": protocol,
            "opt": "--", "iin": iin, "iout": iout, "src": src, "dst": dst, "srcport": srcport,
            "dstport": dstport, "Level": "", "Custom": "", "Chain": chain}


def numbered(rows):
    return [{**r, "protocol": PROTOCOL_NUMBERS.get(r["protocol"], r["protocol"])} for r in rows]


@BOTH
def test_rows_of_the_real_filter_table(controller):
    run("ipset", "create", "peers", "hash:net")
    run("ipset", "create", "edges", "hash:net")
    for rule in ("-A INPUT -i lo -j ACCEPT",
                 "-A INPUT -p tcp -m set --match-set peers src --dport 443 -j ACCEPT",
                 "-A INPUT -p tcp --sport 1000 --dport 2000 -j DROP",
                 "-A INPUT -m set --match-set edges dst -j ACCEPT",
                 "-A FORWARD -s 10.0.0.0/8 -j ACCEPT"):
        run("iptables", *rule.split())
    expected = [
        row("1", "ACCEPT", "0", iin="lo"),
        row("2", "ACCEPT", "6", src="peers", dstport="443"),
        row("3", "DROP", "6", srcport="1000", dstport="2000"),
        row("4", "ACCEPT", "0", src="edges"),
        row("1", "ACCEPT", "0", src="10.0.0.0/8", chain="FORWARD"),
    ]

    assert numbered(controller.getTables()) == expected
    assert numbered([controller.one("1")]) == expected[:1]
    assert controller.one("5") is None


@BOTH
def test_an_empty_table_has_no_rows(controller):
    assert controller.getTables() == []
    assert controller.one("1") is None


WORKED = """\
Chain INPUT (policy DROP 0 packets, 0 bytes)
num   pkts bytes target     prot opt in     out     source               destination
1        0     0 ACCEPT     all  --  lo     *       0.0.0.0/0            0.0.0.0/0
2       10   600 ACCEPT     tcp  --  *      *       0.0.0.0/0            0.0.0.0/0            match-set peers src tcp dpt:443
3        0     0            all  --  *      *       0.0.0.0/0            0.0.0.0/0
4        5   300 DROP       tcp  --  eth0   *       10.0.0.0/8           0.0.0.0/0            tcp spt:1000 dpt:2000 /* Chain of trust */
5        0     0 ACCEPT     udp  --  *      *       0.0.0.0/0            0.0.0.0/0            udp dpt:53

Chain FORWARD (policy DROP 0 packets, 0 bytes)
num   pkts bytes target     prot opt in     out     source               destination

Chain OUTPUT (policy ACCEPT 0 packets, 0 bytes)
num   pkts bytes target     prot opt in     out     source               destination
1        0     0 ACCEPT     all  --  *      eth1    0.0.0.0/0            10.0.0.0/8
"""  # noqa: E501 (the tool's own wide rows)


@pytest.fixture
def listing(shims):
    """Feeds a listing of our own to the parsers through a stand-in iptables."""
    shims.wrap("iptables")

    def feed(text):
        shims.fail(r"^iptables -nvL -t filter --line-numbers$", status=0, stdout=text)
    return feed


@BOTH
def test_rows_of_a_listing(controller, listing, shims):
    listing(WORKED)
    expected = [
        row("1", "ACCEPT", "all", iin="lo"),
        row("2", "ACCEPT", "tcp", src="peers", dstport="443", packets="10", bytes_="600"),
        # Rule 3 has no target column: nine fields, no row.
        # "Chain " inside a comment does not cut the rule off its chain.
        row("4", "DROP", "tcp", src="10.0.0.0/8", iin="eth0", srcport="1000", dstport="2000",
            packets="5", bytes_="300"),
        row("5", "ACCEPT", "udp", dstport="53"),
        row("1", "ACCEPT", "all", dst="10.0.0.0/8", iout="eth1", chain="OUTPUT"),
    ]

    assert controller.getTables() == expected
    assert controller.one("1") == expected[0]
    assert controller.one("3") is None
    shims.clear()
    assert controller.one("") is None
    assert shims.calls("iptables") == [["iptables", "-nvL", "-t", "filter", "--line-numbers"]]


HEADER = ("Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\n"
          "num   pkts bytes target     prot opt in     out     source               destination\n")


@pytest.mark.parametrize("line, base, distribution", [
    # A comment word that holds "dpt:" counts for the base parser only, and the last wins.
    ("1 0 0 ACCEPT tcp -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:22 /* xdpt:9 */",
     [row("1", "ACCEPT", "tcp", dstport="9")], [row("1", "ACCEPT", "tcp", dstport="22")]),
    # A tab separates columns for the distribution parser only.
    ("1 0 0 ACCEPT\ttcp -- * * 0.0.0.0/0 0.0.0.0/0 tcp spt:7",
     [{**row("1", "ACCEPT\ttcp", "--", srcport="7"), "opt": "*", "iin": "-", "iout": "0.0.0.0/0",
       "src": "0.0.0.0/0", "dst": "tcp"}],
     [row("1", "ACCEPT", "tcp", srcport="7")]),
    # A carriage return ends a line for the distribution parser only.
    ("1 0 0 ACCEPT tcp -- * * 0.0.0.0/0 0.0.0.0/0\r2 0 0 DROP udp -- * * 0.0.0.0/0 0.0.0.0/0",
     [{**row("1", "ACCEPT", "tcp"), "dst": "0.0.0.0/0\r2"}],
     [row("1", "ACCEPT", "tcp"), row("2", "DROP", "udp")]),
])
def test_where_the_two_parsers_differ(listing, line, base, distribution):
    listing(HEADER + line + "\n")

    assert CONTROLLERS[0].getTables() == base
    assert CONTROLLERS[1].getTables() == distribution
    assert CONTROLLERS[1]._get_tables_internal() == distribution


@pytest.mark.parametrize("base, follows", [(RegularController, True), (DistributionController, False)],
                         ids=["base", "distribution"])
def test_one_looks_up_through_the_controllers_own_listing(shims, base, follows):
    """The base controller's `one` reads what the object's `getTables` gives, a subclass's
    override included; the distribution controller's reads its own parser directly."""
    class Listed(base):
        def getTables(self):
            self.listed += 1
            return [row("7", "ACCEPT", "tcp"), row("8", "DROP", "udp")]

    controller = Listed(("origin", ""), None)
    controller.listed = 0
    shims.wrap("iptables")

    assert controller.one("8") == (row("8", "DROP", "udp") if follows else None)
    assert controller.one("") is None
    assert controller.listed == (2 if follows else 0)
    assert len(shims.calls("iptables")) == (0 if follows else 2)


@BOTH
def test_a_failing_listing_raises_the_process_error(controller, shims):
    shims.wrap("iptables")
    shims.fail(r"^iptables -nvL", status=4)

    for operation in (controller.getTables, lambda: controller.one("1")):
        with pytest.raises(subprocess.CalledProcessError) as raised:
            operation()
        assert raised.value.returncode == 4
        assert raised.value.cmd == ["iptables", "-nvL", "-t", "filter", "--line-numbers"]
