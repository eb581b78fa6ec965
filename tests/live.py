"""Reading back the live firewall, and rule records, for the controller tests."""
from conftest import run
from fenx.models.nerrowd import Iptables


def input_rules():
    """Chain INPUT as `iptables -S` prints it, its policy first."""
    return run("iptables", "-S", "INPUT").stdout.splitlines()


def members(name):
    """The members of a live set in sorted order, or None when there is no such set."""
    listing = run("ipset", "list", name, check=False)
    if listing.returncode != 0:
        return None
    return sorted(listing.stdout.split("Members:\n", 1)[1].split())


def rule(**fields):
    """An Iptables record: the given fields, every other one empty."""
    return Iptables(**{**dict.fromkeys(Iptables.__fields__, ""), **fields})
