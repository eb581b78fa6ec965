"""The sandbox itself: real kernel state, private to the test run, and the PATH shims."""
import subprocess

from helpers import run


def test_real_set_and_rule_read_back():
    run("ipset", "create", "probe", "hash:net")
    run("ipset", "add", "probe", "10.1.2.0/24")
    run("iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "probe", "src",
        "--dport", "8080", "-j", "ACCEPT")

    assert "10.1.2.0/24" in run("ipset", "list", "probe").stdout
    assert "-A INPUT -p tcp -m set --match-set probe src -m tcp --dport 8080 -j ACCEPT" in (
        run("iptables", "-S", "INPUT").stdout.splitlines())


def test_each_test_starts_from_an_empty_firewall():
    assert run("iptables", "-S").stdout.splitlines() == [
        "-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]
    assert run("ipset", "list", "-name").stdout == ""


def test_shims_log_and_fail(shims):
    shims.wrap("ipset")
    shims.fail(r"^ipset create broken", status=3, stderr="nope\n")

    ok = subprocess.run(["ipset", "create", "fine", "hash:net"], capture_output=True, text=True)
    bad = subprocess.run(["ipset", "create", "broken", "hash:net"], capture_output=True, text=True)

    assert (ok.returncode, bad.returncode, bad.stderr) == (0, 3, "nope\n")
    assert shims.calls("ipset") == [["ipset", "create", "fine", "hash:net"],
                                    ["ipset", "create", "broken", "hash:net"]]
    assert run("ipset", "list", "-name").stdout.split() == ["fine"]
