"""The test sandbox: real iptables, ipset and nginx on a private network stack.

Every test runs with the firewall empty (policies ACCEPT, tables flushed, sets destroyed),
the system's fixed directories fresh and the process-wide class state reset. The fixtures
live here; what they build on, and what the tests share besides, is in helpers.py. For the
whole session every public operation's results are recorded (result_types.py), and the stub
test's check of them runs after every other test.
"""
import os
import sys
import threading
import types
from pathlib import Path

import pytest

from helpers import (
    CENTRAL_NAME,
    Central,
    LogLines,
    Origin,
    Shims,
    Zone,
    dns_server,
    empty_firewall,
    fresh_paths,
    host_netns,
    reset_class_state,
    serving_nginx,
)
from result_types import FULL_RUN, RECORDER, extension_modules

TESTS = Path(__file__).resolve().parent
# Whether -k, -m, --lf or the like left tests out of the run.
DESELECTED = pytest.StashKey[bool]()


def pytest_configure(config):
    config.addinivalue_line("markers", "after_all: runs after every other test, seeing what they did")


def pytest_deselected(items):
    if items:
        items[0].config.stash[DESELECTED] = True


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """The tests marked after_all go last, after any selection: the result type check must
    see every call of the run. The run is the whole suite when every test file was
    collected and no test was deselected."""
    items.sort(key=lambda item: item.get_closest_marker("after_all") is not None)
    collected = {Path(item.path).resolve() for item in items}
    config.stash[FULL_RUN] = set(TESTS.glob("test_*.py")) <= collected and not config.stash.get(DESELECTED, False)


@pytest.fixture(scope="session", autouse=True)
def private_network():
    """Refuse to run anywhere but in a network namespace of our own."""
    host = host_netns()
    if not host or os.readlink("/proc/self/ns/net") == host:
        pytest.exit("tests change firewall state: run them through ./dev (tools/sandbox)", returncode=3)


@pytest.fixture(scope="session", autouse=True)
def recorded_results():
    """The results of every public operation of the package, recorded by operation for the
    whole session (see result_types.Recorder)."""
    RECORDER.install(extension_modules())
    yield RECORDER
    RECORDER.uninstall()


@pytest.fixture(autouse=True)
def reset():
    """An empty firewall, fresh fixed directories and class state as when loaded."""
    empty_firewall()
    fresh_paths()
    reset_class_state()
    yield
    reset_class_state()


@pytest.fixture
def shims(tmp_path, monkeypatch):
    directory = tmp_path / "shims"
    directory.mkdir()
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ['PATH']}")
    return Shims(directory)


@pytest.fixture
def hosts():
    """Add lines to the sandbox's /etc/hosts: hosts({"name": ["1.2.3.4", "::1"]})."""
    original = Path("/etc/hosts").read_text()

    def add(table):
        lines = [f"{address} {name}" for name, addresses in table.items() for address in addresses]
        Path("/etc/hosts").write_text(original + "\n" + "\n".join(lines) + "\n")

    yield add
    Path("/etc/hosts").write_text(original)


@pytest.fixture
def dns():
    """A DNS server on 127.0.0.1:53, where the sandbox's resolv.conf points; returns its
    Zone, whose table the test fills."""
    with dns_server(Zone()) as zone:
        yield zone


@pytest.fixture
def central(tmp_path, hosts, monkeypatch):
    """The central monitoring service, its name in the sandbox's /etc/hosts and its CA
    trusted by the HTTP client for this test only."""
    service = Central(tmp_path)
    hosts({CENTRAL_NAME: ["127.0.0.1"]})
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(service.bundle))
    server, thread = service.serve()
    yield service
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture
def started(monkeypatch):
    """start_thread() of a monitor, returning the real daemon thread it started, which the
    monitor does not keep: the thread is recorded through its module's `threading`."""

    def start(monitor):
        module = sys.modules[type(monitor).__module__]
        threads = []

        def thread(*args, **kwargs):
            threads.append(threading.Thread(*args, **kwargs))
            return threads[-1]

        monkeypatch.setattr(module, "threading", types.SimpleNamespace(Thread=thread, Event=threading.Event))
        assert monitor.start_thread() is None
        [new] = threads
        assert new.daemon
        return new

    return start


@pytest.fixture(scope="session")
def nginx():
    """The real nginx for the session (see helpers.serving_nginx), serving on 127.0.0.1:8088."""
    with serving_nginx() as server:
        yield server


@pytest.fixture
def edge_doctor_log():
    """The lines of the "[Edge-Doctor]" logger (EdgeNginxManager), which does not propagate."""
    from fenx.controllers.talisk import EdgeNginxManager
    with LogLines(EdgeNginxManager.handler) as log:
        yield log


@pytest.fixture
def doctor_monitor_log():
    """The lines of the "[Doctor-Monitor]" logger (EdgeDoctorManager)."""
    from services.ombrel import EdgeDoctorManager
    with LogLines(EdgeDoctorManager.handler) as log:
        yield log


@pytest.fixture
def origin(monkeypatch):
    """An origin appliance on loopback for the edge synchroniser, reached without a proxy."""
    for variable in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(variable, raising=False)
    server = Origin()
    yield server
    server.close()
