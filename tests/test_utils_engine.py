"""Mode detection from the engine file, the VOD address, and the firewall status file."""
import time

import pytest

from fenx.utils.morvane import Utils
from helpers import ENGINE, STATUS_FILE, VOD_DIR, VOD_ENGINE, write

RESCAN = "File engine.yml not found, rescan in 5 seconds"
STARTING = "Arquivo engine.yml não encontrado, iniciando o serviço"
CANNOT_START = "Arquivo engine.yml não encontrado, o serviço não pode ser iniciado"

FILLER = "streams: 4\nlog: info\nport: 1935\n"


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep recorded instead of waited; an optional hook runs on each call."""
    calls = []
    hooks = []

    def fake(seconds):
        calls.append(seconds)
        for hook in hooks:
            hook(len(calls))

    monkeypatch.setattr(time, "sleep", fake)
    fake.calls = calls
    fake.on_call = hooks.append
    return fake


# --- checkmode -------------------------------------------------------------------------

@pytest.mark.parametrize("text, pair", [
    pytest.param("mode: origin\norigin: 10.0.0.1\n" + FILLER, ("origin", "10.0.0.1"), id="five line ends"),
    pytest.param("mode: origin\norigin: 10.0.0.1\n" + FILLER.rstrip("\n"), ("", ""), id="four line ends"),
    pytest.param("mode: edge\norigin: 10.0.0.1\n" + FILLER + "mode: distribution\norigin: 10.0.0.2\n",
                 ("distribution", "10.0.0.2"), id="the last occurrence counts"),
    pytest.param("mode: edge\r\norigin: 10.0.0.1\r\n" + FILLER.replace("\n", "\r\n"),
                 ("edge", "10.0.0.1"), id="crlf line ends"),
    pytest.param("mode: ed\rge\r\r\norigin: 10.0.0.1\r \n" + FILLER, ("ed\rge\r", "10.0.0.1\r "),
                 id="other carriage returns stay"),
    pytest.param("mode: edge\norigin: 10.0.0.1: 9099\n" + FILLER, ("edge", "10.0.0.1"),
                 id="value ends at the next separator"),
    pytest.param("mode: edge\norigin\n" + FILLER + "\n", ("edge", ""), id="origin without separator"),
    pytest.param("origin: 10.0.0.1\n" + FILLER + "\n\n", ("", "10.0.0.1"), id="no mode line"),
    pytest.param("  mode: edge\nmode:origin\norigin:10.0.0.1\n" + FILLER, ("", ""),
                 id="indented keys and colons without blank"),
    pytest.param('mode: "edge" \norigin: \n' + FILLER, ('"edge" ', ""), id="nothing trimmed or unquoted"),
    pytest.param("mode: edge\nMode: origin\nvod: 10.0.0.9\n" + FILLER, ("edge", ""), id="keys are exact"),
    pytest.param("\n" * 5, ("", ""), id="only line ends"),
    pytest.param("mode: Origin\n" + FILLER + "\n", ("Origin", ""), id="no validation of the mode"),
])
def test_checkmode_reads_the_zul_engine_file(text, pair, sleeps, capsys):
    write(ENGINE, text)
    assert Utils.checkmode() == pair
    assert (capsys.readouterr().out, sleeps.calls, Utils.rs) == ("", [], 0)


def test_checkmode_does_not_look_at_the_vod_file_when_the_zul_file_is_short(sleeps):
    write(ENGINE, "mode: edge\norigin: 10.0.0.1\nport: 1\n")
    write(VOD_ENGINE, "origin: 10.0.0.2\n")
    assert Utils.checkmode() == ("", "")
    assert sleeps.calls == []


@pytest.mark.parametrize("text, pair", [
    ("origin: 10.0.0.1\norigin: 10.0.0.2\n", ("vod", "10.0.0.1")),
    ("mode: edge\nstreams: 4\n", ("vod", "")),
    ("mode: edge\norigin: 10.0.0.3", ("vod", "10.0.0.3")),
    ("origin: 10.0.0.4\r\n", ("vod", "10.0.0.4")),
    ("origin: 10.0.0.4\r", ("vod", "10.0.0.4\r")),
    ("origin:10.0.0.5\norigin: \norigin: 10.0.0.6\n", ("vod", "")),
    ("", ("vod", "")),
])
def test_checkmode_with_only_the_vod_engine_file(text, pair, sleeps, capsys):
    write(VOD_ENGINE, text)
    assert Utils.checkmode() == pair
    assert (capsys.readouterr().out, sleeps.calls) == ("", [])


@pytest.mark.parametrize("vod_dir, final", [(True, STARTING), (False, CANNOT_START)])
def test_checkmode_without_engine_file_rescans_ten_times(vod_dir, final, sleeps, capsys):
    if vod_dir:
        VOD_DIR.mkdir()

    assert Utils.checkmode() == ("", "")
    assert capsys.readouterr().out.splitlines() == [RESCAN] * 10 + [final]
    assert sleeps.calls == [5] * 10
    assert Utils.rs == 10

    # The counter is never reset: a later call gives up at once.
    assert Utils.checkmode() == ("", "")
    assert capsys.readouterr().out.splitlines() == [final]
    assert sleeps.calls == [5] * 10


def test_checkmode_finds_an_engine_file_created_during_the_rescans(sleeps, capsys):
    sleeps.on_call(lambda count: count == 3 and write(ENGINE, "mode: edge\norigin: 10.0.0.1\n" + FILLER))

    assert Utils.checkmode() == ("edge", "10.0.0.1")
    assert capsys.readouterr().out.splitlines() == [RESCAN] * 3
    assert Utils.rs == 3


def test_checkmode_counts_rescans_over_every_call(sleeps, capsys):
    sleeps.on_call(lambda count: count == 4 and write(VOD_ENGINE, "origin: 10.0.0.1\n"))
    assert Utils.checkmode() == ("vod", "10.0.0.1")
    VOD_ENGINE.unlink()
    capsys.readouterr()

    assert Utils.checkmode() == ("", "")
    assert capsys.readouterr().out.splitlines() == [RESCAN] * 6 + [STARTING]
    assert (len(sleeps.calls), Utils.rs) == (10, 10)


@pytest.mark.parametrize("engine", [ENGINE, VOD_ENGINE])
def test_checkmode_lets_read_failures_through(engine, sleeps, capsys):
    engine.mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        Utils.checkmode()
    assert (capsys.readouterr().out, sleeps.calls, Utils.rs) == ("", [], 0)


# --- get_vod_ip ------------------------------------------------------------------------

@pytest.mark.parametrize("text, address", [
    ("mode: edge\nvod: 10.0.0.9\n", "10.0.0.9"),
    ("vod: 10.0.0.1\nvod: 10.0.0.2\n", "10.0.0.1"),
    ("vod: null\n", "null"),
    ("vod: 127.0.0.1", "127.0.0.1"),
    ("vod\nvod:10.0.0.1\nvod: 10.0.0.3: 80\n", "10.0.0.3"),
    ("vod: \nvod: 10.0.0.4\n", ""),
    ("vod: 10.0.0.5\r\n", "10.0.0.5"),
    ("vod: 10.0.0.5\r", "10.0.0.5\r"),
    ("vod: 10.0.0.5\r\r\n", "10.0.0.5\r"),
    (" vod: 10.0.0.6\nVOD: 10.0.0.7\n", ""),
    ("mode: edge\n", ""),
    ("", ""),
])
def test_get_vod_ip_reads_the_first_vod_line(text, address, capsys):
    write(VOD_ENGINE, text)
    assert Utils.get_vod_ip("vod") == address
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("mode, address", [
    ("vod", "10.0.0.2"),
    ("edge", "10.0.0.1"),
    ("origin", "10.0.0.1"),
    ("", "10.0.0.1"),
    ("VOD", "10.0.0.1"),
    (("vod", ""), "10.0.0.1"),
])
def test_get_vod_ip_chooses_the_engine_file_by_mode_name(mode, address):
    write(ENGINE, "vod: 10.0.0.1\n")
    write(VOD_ENGINE, "vod: 10.0.0.2\n")
    assert Utils.get_vod_ip(mode) == address


@pytest.mark.parametrize("mode", ["vod", "edge"])
def test_get_vod_ip_without_engine_file(mode):
    assert Utils.get_vod_ip(mode) == ""


def test_get_vod_ip_lets_read_failures_through():
    ENGINE.mkdir()
    with pytest.raises(IsADirectoryError):
        Utils.get_vod_ip("edge")


# --- check_firewall_status -------------------------------------------------------------

@pytest.mark.parametrize("text, on", [
    ("firewall: on", True),
    ("anything at all: on", True),
    ("firewall: on: later", True),
    ("firewall: on\n", False),
    ("firewall: on \n", False),
    ("firewall: On", False),
    ("firewall: off", False),
    ("firewall:  on", False),
    ("firewall: \non", False),
    ("firewall: on\r\n", False),
])
def test_check_firewall_status(text, on, capsys):
    write(STATUS_FILE, text)
    assert Utils.check_firewall_status() is on
    assert capsys.readouterr().out == ("status-on\n" if on else "status-off\n")


def test_check_firewall_status_without_file(capsys):
    assert Utils.check_firewall_status() is False
    assert capsys.readouterr().out == "status-off\n"


@pytest.mark.parametrize("make", [
    lambda: write(STATUS_FILE, "firewall on"),
    lambda: write(STATUS_FILE, ""),
    lambda: write(STATUS_FILE, "firewall:on\n"),
    lambda: STATUS_FILE.mkdir(),
], ids=["no separator", "empty", "colon without blank", "directory"])
def test_check_firewall_status_reports_what_failed(make, capsys):
    make()
    assert Utils.check_firewall_status() is False
    error, last = capsys.readouterr().out.splitlines()
    assert str(STATUS_FILE) in error
    assert last == "status-off"
