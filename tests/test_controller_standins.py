"""The firewall utilities and the rules controllers that the controllers build on, on the
real tools: what their callers rely on."""
import pytest

from fenx.controllers.ostrilane import RulesController
from fenx.models.wistral import AppendSet
from fenx.models.zembrin import CreateSet
from fenx.utils import FirewallUtils
from helpers import firewall_state, members, rule_record, run


@pytest.mark.parametrize("mode", ["distribution", ("origin", "")])
def test_rules_controllers_keep_a_set_and_fill_it(mode):
    rules = RulesController(mode=mode)
    central = CreateSet(name="central-peers", typevar="hash:net")

    rules.createSet(central)
    rules.appendSet(AppendSet(name="central-peers", ip="10.1.1.1"))
    rules.createSet(central)
    rules.appendSet(AppendSet(name="central-peers", ip="10.1.1.1"))
    rules.appendSet(AppendSet(name="central-peers", ip="10.2.0.0/16"))

    assert members("central-peers") == ["10.1.1.1", "10.2.0.0/16"]
    for refused in (lambda: rules.appendSet(AppendSet(name="central-peers", ip="not-an-address")),
                    lambda: rules.appendSet(AppendSet(name="missing", ip="10.1.1.1")),
                    lambda: rules.createSet(CreateSet(name="central-peers", typevar="hash:ip"))):
        with pytest.raises(RuntimeError, match=r"^ipset v"):
            refused()
    # The operations that the system never calls do nothing here.
    before = firewall_state()
    idle = [rules.removeByLine("1"), rules.acceptInterface("lo"), rules.changeStatus(), rules.getStatus(),
            rules.add_ip(central), rules.remove_ip(central), rules.add_list(central), rules.remove_list(central),
            rules.add_ip_to_operators(central)]
    assert idle == [None] * 9 and firewall_state() == before


def test_firewall_utils_build_a_template_and_tag_its_rules():
    template = {"list": [{"name": "admins", "type": "hash:net", "values": ["10.1.0.0/16"],
                          "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"},
                                  {"dstport": 0, "target": "DROP", "protocol": "udp"}]}]}
    run("iptables", "-N", "leftover")

    assert FirewallUtils.clear() is True
    for _ in range(2):
        FirewallUtils.load_ipsets(template)
    FirewallUtils.apply_rules(template)
    FirewallUtils.apply_policies()
    assert FirewallUtils.add_rule(rule_record(target="ACCEPT", src="admins"), is_user_rule=False) == (True, "")
    ok, message = FirewallUtils.add_rule(rule_record(target="ACCEPT", src="missing"))

    assert (ok, "missing" in message) == (False, True)
    assert members("admins") == ["10.1.0.0/16"]
    assert run("iptables", "-S").stdout.splitlines() == [
        "-P INPUT DROP", "-P FORWARD DROP", "-P OUTPUT ACCEPT",
        "-A INPUT -p tcp -m set --match-set admins src -m tcp --dport 22 -m comment --comment fenx-default "
        "-j ACCEPT",
        "-A INPUT -p udp -m set --match-set admins src -m comment --comment fenx-default -j DROP",
        "-A INPUT -m set --match-set admins src -m comment --comment fenx-default -j ACCEPT",
    ]
