"""The health-check batch (EdgeDoctor, EdgeDoctorManager) with the real nginx: every stored
edge's snippets written afresh, one configuration test and one reload for the whole batch."""
import json
import os
from pathlib import Path

import pytest

import loopback
from helpers import EDGES, LOCATIONS, ORIGIN_MODE, UPSTREAMS, VOD_EDGES, location, upstream
from services.ombrel import EdgeDoctor, EdgeDoctorManager

pytestmark = pytest.mark.usefixtures("nginx")

PREFIX = "INFO:[Doctor-Monitor]: "
SUCCESS = PREFIX + "Nginx configuration validated and reloaded successfully."


def store(*pairs):
    EDGES.write_text(json.dumps([{"id": f"{i:08x}", "host": host, "port": 9099, "name": name}
                                 for i, (name, host) in enumerate(pairs)]))


def written(name):
    return f"{PREFIX}Location for edge domain {name} created successfully."


def snippets(directory):
    return {name: (directory / name).read_text() for name in sorted(os.listdir(directory))}


@pytest.fixture
def nginx_runs(shims):
    shims.wrap("nginx")
    return lambda: [argv[1:] for argv in shims.calls("nginx")]


@pytest.mark.parametrize("mode, path", [
    (("vod", "10.9.9.9"), str(VOD_EDGES)), ("vod", str(VOD_EDGES)),
    (("origin", "10.9.9.9"), str(EDGES)), ("edge", str(EDGES)), (("distribution", ""), str(EDGES)),
])
def test_the_mode_name_chooses_the_edges_file(mode, path):
    doctor = EdgeDoctor(mode)

    assert (doctor.mode, doctor.path) == (mode, path)


def test_the_batch_rewrites_every_edge_with_one_test_and_one_reload(nginx, doctor_monitor_log, nginx_runs):
    store(("sp01", "127.0.0.2"), ("sp02", "127.0.0.3"), ("sp03", "10.1.2.3"))
    UPSTREAMS.mkdir()
    LOCATIONS.mkdir()
    (UPSTREAMS / "upstream-127.0.0.2.conf").write_text("# edited by hand\n")
    (LOCATIONS / "sp02.conf").write_text(location("sp02", "10.0.0.1"))

    assert EdgeDoctor(ORIGIN_MODE).update_doctor_location() is None

    assert snippets(UPSTREAMS) == {f"upstream-{a}.conf": upstream(a)
                                   for a in ("10.1.2.3", "127.0.0.2", "127.0.0.3")}
    assert snippets(LOCATIONS) == {"sp01.conf": location("sp01", "127.0.0.2"),
                                   "sp02.conf": location("sp02", "127.0.0.3"),
                                   "sp03.conf": location("sp03", "10.1.2.3")}
    assert doctor_monitor_log.lines() == [written("sp01"), written("sp02"), written("sp03"), SUCCESS]
    assert nginx_runs() == [["-t"], ["-s", "reload"]]
    for name, address in (("sp01", "127.0.0.2"), ("sp02", "127.0.0.3")):
        health = loopback.health_body(address)
        assert nginx.wait_for(f"/edge/{name}/", health) == (200, health)


def test_the_batch_syncs_every_snippet_and_each_directory_once(monkeypatch, nginx_runs):
    store(("sp01", "127.0.0.2"), ("sp02", "127.0.0.3"), ("sp03", "10.1.2.3"))
    synced = []
    fsync = os.fsync

    def recording(fd):
        synced.append(os.readlink(f"/proc/self/fd/{fd}"))
        fsync(fd)

    monkeypatch.setattr(os, "fsync", recording)
    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    # Every snippet reaches the disk before its rename; then the renames, one directory sync each.
    assert sorted(path for path in synced if path.endswith(".tmp")) == sorted(synced[:-2]) and len(synced) == 8
    assert synced[-2:] == [str(UPSTREAMS), str(LOCATIONS)]


@pytest.mark.parametrize("content", ["[]", "{}", '""'])
def test_no_records_touch_no_snippet_and_still_reload(content, doctor_monitor_log, nginx_runs):
    EDGES.write_text(content)

    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    assert not UPSTREAMS.exists() and not LOCATIONS.exists()
    assert doctor_monitor_log.lines() == [SUCCESS]
    assert nginx_runs() == [["-t"], ["-s", "reload"]]


def test_a_missing_edges_file_is_logged_and_still_reloads(caplog, doctor_monitor_log, nginx_runs):
    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    assert [r.getMessage() for r in caplog.records if r.name == "root"] == [
        f"Error loading JSON file: [Errno 2] No such file or directory: '{EDGES}'"]
    assert doctor_monitor_log.lines() == [SUCCESS]
    assert nginx_runs() == [["-t"], ["-s", "reload"]]


def test_a_shared_address_keeps_an_existing_upstream():
    store(("sp01", "10.1.2.3"), ("sp02", "10.1.2.3"))
    UPSTREAMS.mkdir()
    (UPSTREAMS / "upstream-10.1.2.3.conf").write_text("# kept\n")

    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    assert snippets(UPSTREAMS) == {"upstream-10.1.2.3.conf": "# kept\n"}
    assert snippets(LOCATIONS) == {"sp01.conf": location("sp01", "10.1.2.3"),
                                   "sp02.conf": location("sp02", "10.1.2.3")}


def test_a_shared_address_without_an_upstream_gets_one():
    store(("sp01", "10.1.2.3"), ("sp02", "10.1.2.3"))

    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    assert snippets(UPSTREAMS) == {"upstream-10.1.2.3.conf": upstream("10.1.2.3")}


def test_one_name_of_two_addresses_points_at_the_later(nginx):
    store(("sp01", "127.0.0.2"), ("sp01", "127.0.0.3"))

    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    assert snippets(LOCATIONS) == {"sp01.conf": location("sp01", "127.0.0.3")}
    assert sorted(os.listdir(UPSTREAMS)) == ["upstream-127.0.0.2.conf", "upstream-127.0.0.3.conf"]
    health = loopback.health_body("127.0.0.3")
    assert nginx.wait_for("/edge/sp01/", health) == (200, health)


def test_the_batch_removes_nothing_the_edges_file_does_not_name():
    UPSTREAMS.mkdir()
    LOCATIONS.mkdir()
    kept = {UPSTREAMS / "upstream-10.9.9.9.conf": upstream("10.9.9.9"),
            LOCATIONS / "gone.conf": location("gone", "10.9.9.9"), LOCATIONS / "README": "notes\n"}
    for path, text in kept.items():
        path.write_text(text)
    store(("sp01", "10.1.2.3"))

    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    assert all(path.read_text() == text for path, text in kept.items())
    assert (LOCATIONS / "sp01.conf").exists()


def test_names_that_are_not_plain_are_skipped_silently(doctor_monitor_log, nginx_runs):
    store(("a/b", "10.1.2.3"), ("..", "10.1.2.3"), ("", "10.1.2.3"), ("a b", "10.1.2.3"), ("sp01", "10.1.2.4"))

    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    assert os.listdir(LOCATIONS) == ["sp01.conf"] and os.listdir(UPSTREAMS) == ["upstream-10.1.2.4.conf"]
    assert doctor_monitor_log.lines() == [written("sp01"), SUCCESS]
    assert nginx_runs() == [["-t"], ["-s", "reload"]]


@pytest.mark.parametrize("address", ["../../../tmp/x", "10.1.2.3;\n}", None, 7])
def test_a_stored_address_that_is_no_ipv4_address_is_skipped_with_its_error(address, doctor_monitor_log):
    store(("sp01", address), ("sp02", "10.1.2.4"))
    LOCATIONS.mkdir()
    (LOCATIONS / "sp01.conf").write_text(location("sp01", "10.1.2.3"))

    EdgeDoctor(ORIGIN_MODE).update_doctor_location()

    error = f"ERROR:[Doctor-Monitor]: Invalid IPv4 address for edge sp01: {address!r}"
    assert doctor_monitor_log.lines() == [error, error, written("sp02"), SUCCESS]
    assert os.listdir(LOCATIONS) == ["sp02.conf"] and os.listdir(UPSTREAMS) == ["upstream-10.1.2.4.conf"]
    assert not Path("/tmp/x.conf").exists()


SHARED = '{"name": "sp01", "host": "10.1.2.3"}, {"name": "sp02", "host": "10.1.2.3"}'


@pytest.mark.parametrize("content, error, processed", [
    pytest.param(f'[{SHARED}, {{"name": "sp03"}}]', KeyError, ["sp01.conf", "sp02.conf"], id="in-the-loop"),
    pytest.param(f'[{SHARED}, "sp03"]', TypeError, ["sp01.conf", "sp02.conf"], id="element-not-an-object"),
    pytest.param('[{"name": "sp01", "host": "10.1.2.3"}, {"name": "sp02"}]', KeyError, None,
                 id="in-the-still-used-test"),
    pytest.param('{"sp01": "10.1.2.3"}', TypeError, None, id="an-object"),
    pytest.param("7", TypeError, None, id="a-number"),
])
def test_a_record_the_batch_cannot_read_stops_it_before_the_reload(content, error, processed, nginx_runs):
    EDGES.write_text(content)

    with pytest.raises(error):
        EdgeDoctor(ORIGIN_MODE).update_doctor_location()
    assert (sorted(os.listdir(LOCATIONS)) if LOCATIONS.exists() else None) == processed
    assert nginx_runs() == []


def test_a_failed_configuration_test_is_logged_and_skips_the_reload(doctor_monitor_log, nginx_runs):
    LOCATIONS.mkdir()
    (LOCATIONS / "broken.conf").write_text("not_a_directive;\n")
    store(("sp01", "10.1.2.3"))

    assert EdgeDoctor(ORIGIN_MODE).update_doctor_location() is None

    assert (LOCATIONS / "sp01.conf").exists()
    assert nginx_runs() == [["-t"]]
    lines = doctor_monitor_log.lines()
    assert lines[0] == written("sp01")
    assert lines[1].startswith("ERROR:[Doctor-Monitor]: Failed to validate/reload Nginx: ")
    assert 'unknown directive "not_a_directive"' in lines[1]


def test_a_failed_reload_is_logged_with_nothing_after_the_prefix(nginx, doctor_monitor_log):
    EDGES.write_text("[]")
    moved = nginx.pid_file.with_suffix(".moved")
    nginx.pid_file.rename(moved)
    try:
        EdgeDoctor(ORIGIN_MODE).update_doctor_location()
    finally:
        moved.rename(nginx.pid_file)

    assert doctor_monitor_log.lines() == ["ERROR:[Doctor-Monitor]: Failed to validate/reload Nginx: "]


def test_without_nginx_the_batch_fails_after_writing(monkeypatch):
    store(("sp01", "10.1.2.3"))
    monkeypatch.setenv("PATH", "/nonexistent")

    with pytest.raises(FileNotFoundError):
        EdgeDoctor(ORIGIN_MODE).update_doctor_location()
    assert (LOCATIONS / "sp01.conf").exists()


def test_the_manager_alone_writes_and_removes_without_reloading(doctor_monitor_log, nginx_runs):
    EdgeDoctorManager.add_edge("sp01", "10.1.2.3")
    EdgeDoctorManager.remove_edge("sp01", "10.1.2.3", str(EDGES))
    EdgeDoctorManager.remove_edge("sp01", "10.1.2.3", str(EDGES))

    assert os.listdir(UPSTREAMS) == [] and os.listdir(LOCATIONS) == []
    assert doctor_monitor_log.lines() == [written("sp01")]
    assert nginx_runs() == []
