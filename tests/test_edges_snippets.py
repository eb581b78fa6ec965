"""The health-check snippets of EdgeNginxManager with the real nginx: the two files byte for
byte, nginx proxying "/edge/<name>/" to the edge's health endpoint, the still-used upstream,
the names and addresses that never reach nginx, and a failed test or reload."""
import os
import re
import sys
import time

import pytest

import loopback
from fenx.controllers.talisk import EdgeNginxManager
from helpers import EDGES, LOCATIONS, UPSTREAMS, location, python, upstream
from services.ombrel import EdgeDoctorManager

pytestmark = pytest.mark.usefixtures("nginx")

PREFIX = "INFO:[Edge-Doctor]: "
SUCCESS = PREFIX + "Nginx configuration validated and reloaded successfully."


def nginx_runs(shims):
    return [argv[1:] for argv in shims.calls("nginx")]


@pytest.mark.parametrize("manager", [EdgeNginxManager, EdgeDoctorManager])
def test_both_managers_are_namespaces_of_the_same_snippets(manager):
    names = [n for n in vars(manager) if not n.startswith("__")]

    assert names == ["NGINX_UP_DIR", "NGINX_LOC_DIR", "DEFAULT_PORT", "handler", "formatter", "logger",
                     "sanitize_ip", "reload_nginx", "add_edge", "remove_edge"]
    assert (manager.NGINX_UP_DIR, manager.NGINX_LOC_DIR, manager.DEFAULT_PORT) == (
        str(UPSTREAMS), str(LOCATIONS), 1701)
    assert manager.sanitize_ip("10.1.2.3") == "10_1_2_3"


@pytest.mark.parametrize("module, manager, name", [
    ("fenx.controllers.talisk", "EdgeNginxManager", "[Edge-Doctor]"),
    ("services.ombrel", "EdgeDoctorManager", "[Doctor-Monitor]"),
])
def test_each_manager_logs_once_on_standard_error_whatever_the_root_logger_does(module, manager, name):
    script = (
        "import logging, sys\n"
        "logging.basicConfig(stream=sys.stdout, format='root saw: %(message)s')\n"
        f"from {module} import {manager} as m\n"
        "assert m.logger is logging.getLogger(m.logger.name)\n"
        "assert m.logger.handlers == [m.handler] and m.handler.formatter is m.formatter\n"
        "print(m.logger.level, m.logger.propagate, m.handler.stream is sys.stderr)\n"
        "m.logger.info('one line')\n"
        "m.logger.debug('below the level')\n")
    done = python(script)

    assert (done.returncode, done.stdout, done.stderr) == (0, "20 False True\n", f"INFO:{name}: one line\n")


def test_adding_an_edge_lets_nginx_reach_its_health_endpoint(nginx, edge_doctor_log, shims):
    shims.wrap("nginx")

    EdgeNginxManager.add_edge("sp01", "127.0.0.2")

    assert os.listdir(UPSTREAMS) == ["upstream-127.0.0.2.conf"]
    assert (UPSTREAMS / "upstream-127.0.0.2.conf").read_text() == (
        "upstream edge_127_0_0_2 {\n    server 127.0.0.2:1701;\n}\n")
    assert (LOCATIONS / "sp01.conf").read_text() == (
        "location /edge/sp01/ {\n    proxy_pass http://edge_127_0_0_2/varko/doctor;\n}\n")
    assert edge_doctor_log.lines() == [PREFIX + "Upstream for address 127.0.0.2 created successfully.",
                                       PREFIX + "Location for edge domain sp01 created successfully.",
                                       SUCCESS]
    assert nginx_runs(shims) == [["-t"], ["-s", "reload"]]
    assert nginx.wait_for("/edge/sp01/", loopback.health_body("127.0.0.2")) == (
        200, loopback.health_body("127.0.0.2"))


def test_edges_of_one_address_share_its_upstream(nginx, edge_doctor_log):
    EdgeNginxManager.add_edge("sp01", "127.0.0.2")
    (UPSTREAMS / "upstream-127.0.0.2.conf").write_text(upstream("127.0.0.2") + "# kept\n")
    edge_doctor_log.clear()

    EdgeNginxManager.add_edge("sp02", "127.0.0.2")

    assert (UPSTREAMS / "upstream-127.0.0.2.conf").read_text().endswith("# kept\n")
    assert edge_doctor_log.lines() == [PREFIX + "Location for edge domain sp02 created successfully.", SUCCESS]
    assert (LOCATIONS / "sp02.conf").read_text() == location("sp02", "127.0.0.2")
    assert nginx.wait_for("/edge/sp02/", loopback.health_body("127.0.0.2"))[0] == 200


def test_a_second_address_of_one_name_replaces_its_location(nginx):
    EdgeNginxManager.add_edge("sp01", "127.0.0.2")
    EdgeNginxManager.add_edge("sp01", "127.0.0.3")

    assert sorted(os.listdir(UPSTREAMS)) == ["upstream-127.0.0.2.conf", "upstream-127.0.0.3.conf"]
    assert (LOCATIONS / "sp01.conf").read_text() == location("sp01", "127.0.0.3")
    assert nginx.wait_for("/edge/sp01/", loopback.health_body("127.0.0.3")) == (
        200, loopback.health_body("127.0.0.3"))


def test_a_name_left_out_is_the_text_none(nginx):
    EdgeNginxManager.add_edge(None, "127.0.0.2")

    assert (LOCATIONS / "None.conf").read_text() == location("None", "127.0.0.2")
    assert nginx.wait_for("/edge/None/", loopback.health_body("127.0.0.2"))[0] == 200


@pytest.mark.parametrize("records, upstream_kept", [
    pytest.param('[{"host": "127.0.0.2", "name": "sp02"}]', True, id="used-by-another-name"),
    pytest.param('[{"host": "127.0.0.2", "name": "sp01"}]', False, id="listed-under-its-own-name"),
    pytest.param('[{"host": "127.0.0.9"}, {"host": "127.0.0.2", "name": "sp02"}]', True, id="later-record"),
    pytest.param("", False, id="empty-file"),
    pytest.param("{not json", False, id="not-json"),
    pytest.param(None, False, id="missing-file"),
])
def test_removing_keeps_the_upstream_only_while_another_edge_uses_it(records, upstream_kept, edge_doctor_log,
                                                                     shims):
    EdgeNginxManager.add_edge("sp01", "127.0.0.2")
    if records is not None:
        EDGES.write_text(records)
    edge_doctor_log.clear()
    shims.wrap("nginx")

    EdgeNginxManager.remove_edge("sp01", "127.0.0.2", str(EDGES))

    assert not (LOCATIONS / "sp01.conf").exists()
    assert (UPSTREAMS / "upstream-127.0.0.2.conf").exists() == upstream_kept
    upstream_line = [] if upstream_kept else [PREFIX + "Upstream for address 127.0.0.2 removed successfully."]
    assert edge_doctor_log.lines() == [PREFIX + "Location for edge sp01 removed successfully.", *upstream_line,
                                       SUCCESS]
    assert nginx_runs(shims) == [["-t"], ["-s", "reload"]]


def test_removing_what_is_not_there_is_logged_and_still_reloads(edge_doctor_log, shims):
    shims.wrap("nginx")

    EdgeNginxManager.remove_edge("sp01", "10.1.2.3", str(EDGES))

    assert edge_doctor_log.lines() == [
        "ERROR:[Edge-Doctor]: Location not found: sp01",
        f"ERROR:[Edge-Doctor]: Upstream not found: {UPSTREAMS}/upstream-10.1.2.3.conf",
        SUCCESS]
    assert nginx_runs(shims) == [["-t"], ["-s", "reload"]]


@pytest.mark.parametrize("records, error", [
    ('[{"name": "sp02"}]', KeyError), ('["text"]', TypeError), ("7", TypeError),
])
def test_records_the_still_used_test_cannot_read_stop_the_removal(records, error, shims):
    EdgeNginxManager.add_edge("sp01", "10.1.2.3")
    EDGES.write_text(records)
    shims.wrap("nginx")

    with pytest.raises(error):
        EdgeNginxManager.remove_edge("sp01", "10.1.2.3", str(EDGES))
    assert not (LOCATIONS / "sp01.conf").exists()
    assert (UPSTREAMS / "upstream-10.1.2.3.conf").exists()
    assert nginx_runs(shims) == []


@pytest.mark.parametrize("name", [
    "a/b", "..", ".", "", "a b", "a\nb", "sp01\n", "a;b", "a{b", "a}b", "é", "ｓｐ01", "sp\t01", "../x",
])
def test_a_name_that_is_not_plain_never_reaches_nginx(name, edge_doctor_log, shims):
    shims.wrap("nginx")

    EdgeNginxManager.add_edge(name, "10.1.2.3")
    EdgeNginxManager.remove_edge(name, "10.1.2.3", str(EDGES))

    assert not UPSTREAMS.exists() and not LOCATIONS.exists()
    assert edge_doctor_log.lines() == []
    assert nginx_runs(shims) == []


@pytest.mark.parametrize("name", ["a", "sp-01_x.y", "...", ".hidden", "A9"])
def test_plain_names(name):
    EdgeNginxManager.add_edge(name, "10.1.2.3")

    assert (LOCATIONS / f"{name}.conf").read_text() == location(name, "10.1.2.3")


@pytest.mark.parametrize("address", ["../../../tmp/x", "10.1.2.3;", "10.1.2.300", "10.1.2.3/32", "", None,
                                     "10.1.2.3 ", "::1"])
def test_an_address_that_is_no_ipv4_address_never_reaches_nginx(address, edge_doctor_log, shims):
    shims.wrap("nginx")
    error = f"ERROR:[Edge-Doctor]: Invalid IPv4 address for edge sp01: {address!r}"

    EdgeNginxManager.add_edge("sp01", address)

    assert not UPSTREAMS.exists() and not LOCATIONS.exists()
    assert edge_doctor_log.lines() == [error]
    assert nginx_runs(shims) == []

    LOCATIONS.mkdir()
    (LOCATIONS / "sp01.conf").write_text(location("sp01", "10.1.2.3"))
    edge_doctor_log.clear()
    EdgeNginxManager.remove_edge("sp01", address, str(EDGES))

    assert os.listdir(LOCATIONS) == [] and not UPSTREAMS.exists()
    assert edge_doctor_log.lines() == [PREFIX + "Location for edge sp01 removed successfully.", error, SUCCESS]
    assert nginx_runs(shims) == [["-t"], ["-s", "reload"]]


def test_missing_directories_are_made_with_their_parents(tmp_path, monkeypatch):
    monkeypatch.setattr(EdgeNginxManager, "NGINX_UP_DIR", str(tmp_path / "a" / "b" / "up"))
    LOCATIONS.mkdir()

    EdgeNginxManager.add_edge("sp01", "10.1.2.3")
    EdgeNginxManager.add_edge("sp02", "10.1.2.4")

    assert sorted(os.listdir(tmp_path / "a" / "b" / "up")) == ["upstream-10.1.2.3.conf", "upstream-10.1.2.4.conf"]
    assert sorted(os.listdir(LOCATIONS)) == ["sp01.conf", "sp02.conf"]


def test_a_failed_configuration_test_keeps_the_snippets_and_skips_the_reload(edge_doctor_log, shims):
    LOCATIONS.mkdir()
    (LOCATIONS / "broken.conf").write_text("not_a_directive;\n")
    shims.wrap("nginx")

    EdgeNginxManager.add_edge("sp01", "10.1.2.3")

    assert (LOCATIONS / "sp01.conf").exists() and (UPSTREAMS / "upstream-10.1.2.3.conf").exists()
    assert nginx_runs(shims) == [["-t"]]
    failure = edge_doctor_log.lines()[2:]
    assert failure[0].startswith("ERROR:[Edge-Doctor]: Failed to validate/reload Nginx: ")
    assert failure[0].endswith(f'unknown directive "not_a_directive" in {LOCATIONS}/broken.conf:1')
    assert failure[1:] == ["nginx: configuration file /etc/nginx/nginx.conf test failed"]


def test_a_failed_reload_is_logged_with_nothing_after_the_prefix(nginx, edge_doctor_log):
    moved = nginx.pid_file.with_suffix(".moved")
    nginx.pid_file.rename(moved)
    try:
        EdgeNginxManager.reload_nginx()
    finally:
        moved.rename(nginx.pid_file)

    assert edge_doctor_log.lines() == ["ERROR:[Edge-Doctor]: Failed to validate/reload Nginx: "]


def test_without_nginx_the_error_reaches_the_caller(monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")

    with pytest.raises(FileNotFoundError):
        EdgeNginxManager.add_edge("sp01", "10.1.2.3")
    assert (LOCATIONS / "sp01.conf").exists()


@pytest.mark.parametrize("module, manager, log", [
    ("fenx.controllers.talisk", EdgeNginxManager, "edge_doctor_log"),
    ("services.ombrel", EdgeDoctorManager, "doctor_monitor_log"),
], ids=["edges", "batch"])
@pytest.mark.parametrize("hung", ["-t", "-s reload"])
def test_a_hung_nginx_command_fails_at_its_time_limit(request, shims, monkeypatch, module, manager, log, hung):
    """A stand-in nginx that hangs on one command and passes the other."""
    lines = request.getfixturevalue(log)
    monkeypatch.setattr(sys.modules[module], "NGINX_TIMEOUT", 0.5)
    script = shims.dir / "nginx"
    script.write_text(f'#!/bin/sh\nif [ "$*" = "{hung}" ]; then exec sleep 30; fi\nexit 0\n')
    script.chmod(0o755)

    started = time.monotonic()
    manager.reload_nginx()

    assert time.monotonic() - started < 5
    argv = ["nginx", *hung.split()]
    [line] = lines.lines()
    # subprocess names the time that was left of the limit when it gave up the wait.
    assert re.fullmatch(re.escape(f"ERROR:{manager.logger.name}: Failed to validate/reload Nginx: "
                                  f"Command '{argv}' timed out after ") + r"0\.[0-9]+ seconds", line)


@pytest.mark.parametrize("module", ["fenx.controllers.talisk", "services.ombrel"])
def test_nginx_commands_get_thirty_seconds(module):
    assert sys.modules[module].NGINX_TIMEOUT == 30
