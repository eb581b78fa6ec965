"""Address checks, the port probe, name resolution and peer tokens."""
import secrets
import socket
import string
import time
from collections import Counter

import pytest

from fenx.utils.morvane import Utils
from helpers import run

ALPHABET = string.ascii_lowercase + string.ascii_uppercase + string.digits


# --- is_valid_ipv4 and check_ip_address ------------------------------------------------

@pytest.mark.parametrize("text, strict, permissive", [
    ("192.168.0.1", True, True),
    ("0.0.0.0", True, True),
    ("255.255.255.255", True, True),
    ("10.0.0.0", True, True),
    ("256.1.1.1", False, False),
    ("1.2.3.256", False, False),
    ("1.2.3.4.5", False, False),
    ("1.2.3.", False, False),
    ("1..2.3", False, False),
    ("", False, False),
    ("127.1", False, True),
    ("10", False, True),
    ("4294967295", False, True),
    ("4294967296", False, False),
    ("1.2.65535", False, True),
    ("1.2.65536", False, False),
    ("0x7f.0.0.1", False, True),
    ("010.0.0.1", False, True),
    ("1.2.3.04", False, True),
    ("08.0.0.1", False, False),
    ("192.168.0.1 and more", False, True),
    ("192.168.0.1\n", False, True),
    ("192.168.0.1\t", False, True),
    (" 192.168.0.1", False, False),
    ("192.168.0.1/24", False, False),
    ("192.168.0.1:80", False, False),
    ("192.168.0.1x", False, False),
    ("::1", False, False),
    ("a.b.c.d", False, False),
    ("١.٢.٣.٤", False, False),
])
def test_strict_and_permissive_address_checks(text, strict, permissive):
    assert Utils.is_valid_ipv4(text) is strict
    assert Utils.check_ip_address(text) is permissive


@pytest.mark.parametrize("value", [None, 3232235521, b"192.168.0.1", ["192.168.0.1"], "1.2.3.4\x00"])
def test_the_strict_check_never_fails(value):
    assert Utils.is_valid_ipv4(value) is False


def test_the_permissive_check_refuses_a_value_that_is_not_text():
    with pytest.raises(TypeError):
        Utils.check_ip_address(None)


# --- check_port ------------------------------------------------------------------------

@pytest.fixture
def listener():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    yield server.getsockname()[1]
    server.close()


@pytest.fixture
def closed_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def test_check_port_on_a_listening_port(listener):
    assert Utils.check_port("127.0.0.1", listener) == ("127.0.0.1", listener)


def test_check_port_takes_the_text_form_of_the_address(listener, hosts):
    hosts({"origin.test": ["127.0.0.1"]})
    assert Utils.check_port("origin.test", listener) == ("origin.test", listener)
    address = __import__("ipaddress").ip_address("127.0.0.1")
    assert Utils.check_port(address, listener) == ("127.0.0.1", listener)


def test_check_port_on_a_closed_port(closed_port):
    started = time.monotonic()
    assert Utils.check_port("127.0.0.1", closed_port) is None
    assert time.monotonic() - started < 0.4


def test_check_port_gives_up_after_half_a_second(listener):
    # Connection attempts to this port are dropped, never refused.
    run("iptables", "-A", "INPUT", "-p", "tcp", "--dport", str(listener), "-j", "DROP")
    started = time.monotonic()
    assert Utils.check_port("127.0.0.1", listener) is None
    assert 0.4 < time.monotonic() - started < 2


@pytest.mark.parametrize("ip, port, error", [
    ("no-such-host.test", 80, socket.gaierror),
    ("127.0.0.1", 70000, OverflowError),
    ("127.0.0.1", -1, OverflowError),
    ("127.0.0.1", "80", TypeError),
])
def test_check_port_lets_resolution_and_port_errors_through(ip, port, error):
    with pytest.raises(error):
        Utils.check_port(ip, port)


# --- get_ip ----------------------------------------------------------------------------

def test_get_ip_lists_each_address_once_per_resolver_result(hosts):
    hosts({"peer-a.test": ["10.0.0.5"], "peer-b.test": ["10.0.0.6", "10.0.0.7", "fd00::7"]})

    assert Utils.get_ip("peer-a.test") == ["10.0.0.5"] * 3
    assert Counter(Utils.get_ip("peer-b.test")) == {"10.0.0.6": 3, "10.0.0.7": 3}


def test_get_ip_follows_the_resolver_order(hosts):
    hosts({"peer-c.test": ["10.0.0.8", "10.0.0.9"]})
    expected = [info[4][0] for info in socket.getaddrinfo("peer-c.test", None) if info[0] == socket.AF_INET]
    assert Utils.get_ip("peer-c.test") == expected


@pytest.mark.parametrize("name, addresses", [
    ("10.1.2.3", ["10.1.2.3"] * 3),
    ("v6-only.test", []),
    ("no-such-host.test", []),
    ("b\u00fccher.test", ["10.0.0.10"] * 3),
])
def test_get_ip(name, addresses, hosts, capsys):
    hosts({"v6-only.test": ["fd00::1"], "xn--bcher-kva.test": ["10.0.0.10"]})
    assert Utils.get_ip(name) == addresses
    assert capsys.readouterr().out == ""


def test_get_ip_of_the_empty_name_asks_no_resolver(monkeypatch):
    def refuse(*args):
        raise AssertionError("resolver asked")

    monkeypatch.setattr(socket, "getaddrinfo", refuse)
    assert Utils.get_ip("") == []


@pytest.mark.parametrize("name", ["a" * 64 + ".test", "peer..test"])
def test_get_ip_of_a_name_idna_cannot_convert(name):
    with pytest.raises(UnicodeError):
        Utils.get_ip(name)


# --- token_generator -------------------------------------------------------------------

def test_token_generator_draws_from_the_alphabet():
    tokens = [Utils.token_generator(40) for _ in range(3)]
    assert [len(token) for token in tokens] == [40, 40, 40]
    assert set("".join(tokens)) <= set(ALPHABET)
    assert len(set(tokens)) == 3
    # Every one of the 62 characters can be drawn.
    assert set(Utils.token_generator(5000)) == set(ALPHABET)


def test_token_generator_uses_the_system_generator(monkeypatch):
    alphabets = []

    def choice(sequence):
        alphabets.append(sequence)
        return sequence[len(alphabets) % len(sequence)]

    monkeypatch.setattr(secrets, "choice", choice)
    assert Utils.token_generator(3) == "bcd"
    assert alphabets == [ALPHABET] * 3


@pytest.mark.parametrize("n", [0, -1, -40])
def test_token_generator_of_no_length(n):
    assert Utils.token_generator(n) == ""


@pytest.mark.parametrize("n", ["40", 4.0, None])
def test_token_generator_needs_an_integer(n):
    with pytest.raises(TypeError):
        Utils.token_generator(n)
