"""The client fetcher: the clients' addresses from the central monitoring service over
real HTTPS into set "central-peers", the fetch log, and its three-hourly daemon thread."""
import datetime
import json
import logging
import os
import shutil
import threading
import time
from pathlib import Path

import pytest

import loopback
import services.lidwen as lidwen
from fenx.controllers.distribution import DistributionController, DistributionPeersController
from helpers import CENTRAL_NAME, OnePass, make_set, members, run
from services.lidwen import FetchClientAddresses

LOG_DIR = Path("/var/log/fenx-net-firewall")
FETCH_LOG = LOG_DIR / "fetch_central_firewall.log"
PATH = "/api/monitoring/lastip"

START = "[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - "
UPDATE = "[Distribution Monitor] Iniciando atualização dos endereços no firewall"
DONE = "[Distribution Monitor] Verificação finalizada com sucesso."
NO_LIST = ("root", logging.ERROR, "Nao foi possivel obter a lista de IPs externos")


class Clock:
    """lidwen's datetime: every now() is one minute after the last, from 02/01/2024 03:04."""
    ticks = 0

    @classmethod
    def now(cls):
        cls.ticks += 1
        return datetime.datetime(2024, 1, 2, 3, 3) + datetime.timedelta(minutes=cls.ticks)


@pytest.fixture
def log_dir():
    LOG_DIR.mkdir()
    yield LOG_DIR
    shutil.rmtree(LOG_DIR)


@pytest.fixture
def fetcher(central, monkeypatch):
    monkeypatch.setattr(lidwen, "CENTRAL", f"https://{CENTRAL_NAME}")
    monkeypatch.setattr(lidwen, "datetime", Clock)
    Clock.ticks = 0
    return FetchClientAddresses()


@pytest.fixture
def one_pass(fetcher):
    fetcher.stop_flag = OnePass()
    return fetcher


@pytest.fixture
def clients():
    """Set "central-peers" as the last pass left it."""
    make_set("central-peers", "10.3.0.9")


def fetch_log():
    return json.loads(FETCH_LOG.read_text()) if FETCH_LOG.exists() else None


def test_construction_starts_nothing(fetcher):
    assert fetcher.endpoint_url == f"https://{CENTRAL_NAME}{PATH}"
    assert type(fetcher.stop_flag) is threading.Event and not fetcher.stop_flag.is_set()
    controller = fetcher.controller
    assert type(controller) is DistributionPeersController and controller.mode == "distribution"
    assert type(controller.grennet) is DistributionController and controller.grennet.edge_peer_loader is None
    assert list(vars(fetcher)) == ["stop_flag", "endpoint_url", "controller"]
    assert [name for name in vars(FetchClientAddresses) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "start_thread", "logging_update", "get_lastip", "run", "stop"]


def test_the_shipped_address_fails_safely(caplog):
    """Unconfigured, the fetcher asks no real host: the name never resolves."""
    assert lidwen.CENTRAL.startswith("https://") and lidwen.CENTRAL.endswith(".invalid")

    assert FetchClientAddresses().get_lastip() == []
    [(name, level, message)] = caplog.record_tuples
    assert (name, level) == ("root", logging.ERROR)
    assert message.startswith("Erro ao consultar a central: ") and ".invalid" in message


def test_valid_addresses_in_reply_order(fetcher, central):
    central.answer({"data": [{"last_ip": "10.3.0.1", "seen": "x"}, {"last_ip": "not-an-address"},
                             {"last_ip": "10.3.0.1"}, {"last_ip": "fd00::1"}, {"last_ip": None},
                             {"last_ip": ""}, {"last_ip": "10.3.0.2"}], "total": 7})

    assert fetcher.get_lastip() == ["10.3.0.1", "10.3.0.1", "10.3.0.2"]
    assert central.paths == [PATH]


def test_a_reply_that_trickles_without_end_is_cut_at_ten_seconds(fetcher, central, caplog):
    central.answer(loopback.Trickle())

    started = time.monotonic()
    assert fetcher.get_lastip() == []

    assert 9.5 < time.monotonic() - started < 13
    [(name, level, message)] = caplog.record_tuples
    assert (name, level) == ("root", logging.ERROR)
    assert message.startswith("Erro ao consultar a central: ") and "Read timed out" in message


def test_a_pass_overwrites_the_set_and_logs_ok(one_pass, central, clients, log_dir, capsys, caplog):
    central.answer({"data": [{"last_ip": "10.3.0.1"}, {"last_ip": "bogus"}, {"last_ip": "10.3.0.2"}]})

    assert one_pass.run() is None

    assert members("central-peers") == ["10.3.0.1", "10.3.0.2"]
    # The time of the log is the start of the pass, as its first line shows.
    assert capsys.readouterr().out == f"{START}02/01/2024 - 03:04\n{UPDATE}\n{DONE}\n\n"
    assert FETCH_LOG.read_text() == '{\n  "date": "02/01/2024 - 03:04",\n  "response": "OK"\n}'
    assert FETCH_LOG.stat().st_mode & 0o777 == 0o644
    assert caplog.record_tuples == []
    assert one_pass.stop_flag.waits == [10800]


def test_a_partial_update_is_not_reported_as_ok(one_pass, central, clients, log_dir, shims, capsys, caplog):
    shims.wrap("ipset")
    shims.fail(r"^ipset add central-peers 10\.3\.0\.2 ", stderr="no room\n")
    FETCH_LOG.write_text("{}")
    FETCH_LOG.chmod(0o640)
    central.answer({"data": [{"last_ip": "10.3.0.1"}, {"last_ip": "10.3.0.2"}, {"last_ip": "10.3.0.3"}]})

    one_pass.run()

    assert members("central-peers") == ["10.3.0.1", "10.3.0.3"]
    assert capsys.readouterr().out == f"{START}02/01/2024 - 03:04\n{UPDATE}\n"
    assert fetch_log() == {"date": "02/01/2024 - 03:04", "response": "partial"}
    assert FETCH_LOG.stat().st_mode & 0o777 == 0o640
    assert caplog.record_tuples == [
        ("services.lidwen", logging.ERROR, "Falha ao atualizar central-peers: 10.3.0.2: no room")]
    assert one_pass.stop_flag.waits == [10800]


@pytest.mark.parametrize("status, body, trusted, first_error", [
    (503, {"data": [{"last_ip": "10.3.0.1"}]}, True,
     f"503 Server Error: Service Unavailable for url: https://{CENTRAL_NAME}{PATH}"),
    (404, b"not here", True, f"404 Client Error: Not Found for url: https://{CENTRAL_NAME}{PATH}"),
    (200, {"data": [{"last_ip": "10.3.0.1"}]}, False, "certificate verify failed"),
    # The HTTP client reports a body that is not JSON as a request error.
    (200, b"<html>maintenance</html>", True, "Expecting value: line 1 column 1 (char 0)"),
    (200, {"data": []}, True, None),
    (200, {"data": [{"last_ip": "fd00::1"}, {"last_ip": "central.example"}, {"last_ip": "10.3.0.1/32"}]}, True,
     None),
], ids=["503", "404", "untrusted-certificate", "not-json", "empty-data", "no-valid-address"])
def test_a_fetch_without_addresses_ends_the_thread(one_pass, central, clients, log_dir, monkeypatch, capsys,
                                                    caplog, status, body, trusted, first_error):
    central.answer(body, status)
    if not trusted:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(central.stranger))

    one_pass.run()

    assert members("central-peers") == ["10.3.0.9"]
    assert capsys.readouterr().out == f"{START}02/01/2024 - 03:04\n"
    assert FETCH_LOG.read_text() == '{\n  "date": "02/01/2024 - 03:04",\n  "response": []\n}'
    records = caplog.record_tuples
    assert records[-1] == NO_LIST
    if first_error is None:
        assert len(records) == 1
    else:
        [(name, level, message), _] = records
        assert (name, level) == ("root", logging.ERROR)
        assert message.startswith("Erro ao consultar a central: ") and first_error in message
    assert central.paths == ([PATH] if trusted else [])
    assert one_pass.stop_flag.waits == [] and not one_pass.stop_flag.is_set()


@pytest.mark.parametrize("body, error", [
    ({"clients": [{"last_ip": "10.3.0.1"}]}, "'data'"),
    ({"data": [{"last_ip": "10.3.0.1"}, {"ip": "10.3.0.2"}]}, "'last_ip'"),
    ({"data": ["10.3.0.1"]}, "string indices must be integers"),
    ([{"last_ip": "10.3.0.1"}], "list indices must be integers or slices, not str"),
], ids=["no-data", "no-last-ip", "bare-addresses", "array-body"])
def test_a_malformed_reply_waits_for_the_next_pass(one_pass, central, clients, log_dir, capsys, caplog, body,
                                                   error):
    central.answer(body)

    one_pass.run()

    assert members("central-peers") == ["10.3.0.9"]
    assert capsys.readouterr().out == f"{START}02/01/2024 - 03:04\n"
    assert fetch_log() is None
    [(name, level, message)] = caplog.record_tuples
    assert (name, level) == ("services.lidwen", logging.ERROR)
    assert message.startswith(f"Error in processing loop: {error}")
    assert one_pass.stop_flag.waits == [10800]


@pytest.mark.parametrize("body, printed, logged", [
    ({"data": [{"last_ip": "10.3.0.1"}]}, [UPDATE], []),
    ({"data": []}, [], []),
], ids=["after-an-update", "after-an-empty-fetch"])
def test_without_the_log_directory_the_thread_goes_on(one_pass, central, capsys, caplog, body, printed, logged):
    """Nothing creates the directory; a fetch log that cannot be written is a failed pass,
    not a reason to stop."""
    central.answer(body)

    one_pass.run()

    assert not LOG_DIR.exists()
    assert capsys.readouterr().out.splitlines() == [f"{START}02/01/2024 - 03:04"] + printed
    assert caplog.record_tuples == [("services.lidwen", logging.ERROR, "Error in processing loop: [Errno 2] "
                                     f"No such file or directory: '{FETCH_LOG}'")]
    assert one_pass.stop_flag.waits == [10800]


def test_an_update_that_raises_waits_for_the_next_pass(one_pass, central, log_dir, shims, caplog):
    run("ipset", "create", "central-peers", "hash:ip")
    run("ipset", "add", "central-peers", "10.3.0.9")
    shims.wrap("ipset")
    central.answer({"data": [{"last_ip": "10.3.0.1"}]})

    one_pass.run()

    assert fetch_log() is None
    [(name, level, message)] = caplog.record_tuples
    assert (name, level) == ("services.lidwen", logging.ERROR)
    assert message.startswith("Error in processing loop: ") and "Set cannot be created" in message
    assert [argv[1] for argv in shims.calls("ipset")] == ["create"]
    assert members("central-peers") == ["10.3.0.9"]
    assert one_pass.stop_flag.waits == [10800]


def test_logging_update_writes_the_given_values(log_dir):
    FetchClientAddresses().logging_update("31/12/2023 - 23:59", "Olá")

    assert FETCH_LOG.read_text() == '{\n  "date": "31/12/2023 - 23:59",\n  "response": "Ol\\u00e1"\n}'
    assert os.listdir(LOG_DIR) == ["fetch_central_firewall.log"]


# ---------------------------------------------------------------------------------------
# The thread

def test_stop_before_start_makes_no_pass(fetcher, central, log_dir, started, capsys):
    fetcher.stop()

    thread = started(fetcher)
    thread.join(5)

    assert not thread.is_alive()
    assert central.paths == [] and fetch_log() is None
    assert capsys.readouterr().out == ""


def test_stop_ends_the_wait(fetcher, central, log_dir, started, monkeypatch):
    """A real thread: the first pass at once, then the three-hour wait, which stop() cuts
    short without another pass."""
    central.answer({"data": [{"last_ip": "10.3.0.1"}]})
    waiting = threading.Event()
    real_wait = fetcher.stop_flag.wait

    def wait(timeout=None):
        waiting.set()
        return real_wait(timeout)

    monkeypatch.setattr(fetcher.stop_flag, "wait", wait)

    thread = started(fetcher)
    assert waiting.wait(10)
    assert central.paths == [PATH] and fetch_log()["response"] == "OK"
    assert thread.is_alive()

    fetcher.stop()
    thread.join(5)

    assert not thread.is_alive()
    assert central.paths == [PATH]
    assert members("central-peers") == ["10.3.0.1"]


def test_an_empty_fetch_ends_the_thread_by_itself(fetcher, central, log_dir, started):
    central.answer({}, 503)

    thread = started(fetcher)
    thread.join(10)

    assert not thread.is_alive()
    assert not fetcher.stop_flag.is_set()
    assert fetch_log()["response"] == []
