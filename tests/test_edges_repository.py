"""The edges file through EdgeRepository: its layout byte for byte, the lookups, the writers
that refuse a file they cannot read, and the id migration once per file and process."""
import json
import re
import subprocess
import sys

import pytest

from fenx.controllers import talisk
from fenx.controllers.talisk import EdgeRepository
from helpers import EDGES, ORIGIN_MODE, VOD_EDGES, edge_record


def store(*records):
    EDGES.write_text(json.dumps(list(records)))


def load_errors(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "root" and r.getMessage().startswith("Error loading JSON file: ")]


def test_the_file_layout_is_fixed_byte_for_byte():
    repository = EdgeRepository(mode=ORIGIN_MODE)
    repository.create({"id": "0a1b2c3d", "group": "g", "description": None, "label": "Lisboa é 🛰",
                       "host": "10.1.2.3", "port": "9099", "name": "sp01"})

    assert EDGES.read_bytes() == (
        b'[\n'
        b'    {\n'
        b'        "id": "0a1b2c3d",\n'
        b'        "group": "g",\n'
        b'        "description": null,\n'
        b'        "label": "Lisboa \\u00e9 \\ud83d\\udef0",\n'
        b'        "host": "10.1.2.3",\n'
        b'        "port": 9099,\n'
        b'        "name": "sp01"\n'
        b'    }\n'
        b']')
    repository.delete_by_id("0a1b2c3d")
    assert EDGES.read_bytes() == b"[]"


@pytest.mark.parametrize("mode, path", [
    (("vod", "10.9.9.9"), VOD_EDGES), ("vod", VOD_EDGES),
    (("origin", "10.9.9.9"), EDGES), (("edge", "10.9.9.9"), EDGES),
    (("distribution", "10.9.9.9"), EDGES), ("", EDGES), ("VOD", EDGES),
])
def test_the_mode_name_chooses_the_file(mode, path):
    repository = EdgeRepository(mode=mode)

    assert (repository.mode, repository.path) == (mode, str(path))


def test_a_missing_file_is_an_empty_store(caplog):
    repository = EdgeRepository(mode=ORIGIN_MODE)

    assert len(load_errors(caplog)) == 1
    assert not EDGES.exists()
    assert str(EDGES) in EdgeRepository._migrated_paths
    assert repository.all() == []
    assert len(load_errors(caplog)) == 2
    assert [repository.find_by_id("x"), repository.find_by_name("x"), repository.find_by_host("x"),
            repository.find_by_name_and_host("x", "y"), repository.find_all_by_name("x")] == [
        None, None, None, None, []]

    repository.delete_by_id("x")
    assert EDGES.read_bytes() == b"[]"
    EDGES.unlink()
    repository.create(edge_record())
    assert json.loads(EDGES.read_text()) == [edge_record()]


def test_lookups_read_the_file_every_time_in_file_order():
    store(edge_record(id="1", name="a", host="10.0.0.1"), edge_record(id="2", name="b", host="10.0.0.2"),
          edge_record(id="1", name="a", host="10.0.0.3"), {"id": "4", "name": "c"})
    repository = EdgeRepository(mode=ORIGIN_MODE)

    assert repository.find_by_id("1")["host"] == "10.0.0.1"
    assert repository.find_by_name("b")["id"] == "2"
    assert [r["host"] for r in repository.find_all_by_name("a")] == ["10.0.0.1", "10.0.0.3"]
    assert repository.find_by_host("10.0.0.3")["id"] == "1"
    assert repository.find_by_name_and_host("a", "10.0.0.3")["id"] == "1"
    # Only a record whose name matched is asked for its host.
    assert repository.find_by_name_and_host("a", "10.0.0.9") is None
    with pytest.raises(KeyError):
        repository.find_by_name_and_host("c", "10.0.0.9")
    assert repository.find_all_by_name("nobody") == []

    found = repository.find_by_id("2")
    found["name"] = "changed"
    assert repository.find_by_id("2")["name"] == "b"


def test_a_non_ascii_name_is_found_again():
    repository = EdgeRepository(mode=ORIGIN_MODE)
    repository.create(edge_record(name="São Paulo"))

    assert "\\u00e3" in EDGES.read_text()
    assert [r["id"] for r in repository.find_all_by_name("São Paulo")] == ["0a1b2c3d"]


def test_deleting_by_id_removes_every_record_of_that_id():
    repository = EdgeRepository(mode=ORIGIN_MODE)
    store(edge_record(id="1", host="10.0.0.1"), {"name": "no id", "host": "10.0.0.2"},
          edge_record(id="1", host="10.0.0.3"))

    repository.delete_by_id("1")

    assert json.loads(EDGES.read_text()) == [{"name": "no id", "host": "10.0.0.2"}]


def test_deleting_an_unknown_id_rewrites_the_same_records_in_the_layout():
    EDGES.write_text(json.dumps([edge_record()], separators=(",", ":")))
    repository = EdgeRepository(mode=ORIGIN_MODE)

    repository.delete_by_id("ffffffff")

    assert EDGES.read_text() == json.dumps([edge_record()], indent=4)


def test_deleting_by_name():
    store(edge_record(id="1", name="a"), edge_record(id="2", name="b"), edge_record(id="3", name="a"))
    repository = EdgeRepository(mode=ORIGIN_MODE)

    repository.delete_by_name("a")

    assert [r["id"] for r in json.loads(EDGES.read_text())] == ["2"]


@pytest.mark.parametrize("port, stored", [("9099", 9099), (" 8080 ", 8080), ("+22", 22), (443, 443)])
def test_create_stores_the_port_as_a_number(port, stored):
    repository = EdgeRepository(mode=ORIGIN_MODE)
    data = edge_record(port=port)

    repository.create(data)

    assert data["port"] == stored
    assert json.loads(EDGES.read_text())[0]["port"] == stored


@pytest.mark.parametrize("port, error", [("80a", ValueError), ("", ValueError), (None, TypeError)])
def test_a_port_that_does_not_convert_writes_nothing(port, error):
    store(edge_record())
    before = EDGES.read_bytes()
    repository = EdgeRepository(mode=ORIGIN_MODE)

    with pytest.raises(error):
        repository.create(edge_record(id="ffffffff", port=port))
    assert EDGES.read_bytes() == before


CORRUPT = [
    pytest.param(b"[{\"id\": \"0a1b2c3d\",", id="truncated"),
    pytest.param(b"not json", id="not-json"),
    pytest.param(b"   \n", id="blank"),
    pytest.param(b"[\"\xff\xfe\"]", id="not-utf-8"),
]


@pytest.mark.parametrize("content", CORRUPT)
@pytest.mark.parametrize("write", [
    pytest.param(lambda r: r.create(edge_record(id="ffffffff")), id="create"),
    pytest.param(lambda r: r.delete_by_id("0a1b2c3d"), id="delete_by_id"),
    pytest.param(lambda r: r.delete_by_name("sp01"), id="delete_by_name"),
])
def test_a_file_that_cannot_be_read_is_never_replaced(content, write, caplog):
    EDGES.write_bytes(content)
    repository = EdgeRepository(mode=ORIGIN_MODE)  # the migration reads through all(): logged, no error

    with pytest.raises(ValueError):
        write(repository)
    assert EDGES.read_bytes() == content
    assert repository.all() == []
    assert len(load_errors(caplog)) == 2


def test_an_unreadable_file_is_never_replaced():
    EDGES.mkdir()
    repository = EdgeRepository(mode=ORIGIN_MODE)

    with pytest.raises(IsADirectoryError):
        repository.create(edge_record())
    assert EDGES.is_dir()


def test_a_file_of_zero_bytes_is_an_empty_store():
    EDGES.write_bytes(b"")
    repository = EdgeRepository(mode=ORIGIN_MODE)

    repository.create(edge_record())

    assert json.loads(EDGES.read_text()) == [edge_record()]


@pytest.mark.parametrize("write", [
    pytest.param(lambda r: r.create(edge_record()), id="create"),
    pytest.param(lambda r: r.delete_by_id("0a1b2c3d"), id="delete_by_id"),
])
def test_a_file_that_is_not_an_array_is_left_alone(write):
    repository = EdgeRepository(mode=ORIGIN_MODE)
    EDGES.write_text('{"id": "0a1b2c3d"}')

    assert repository.all() == {"id": "0a1b2c3d"}
    with pytest.raises((TypeError, AttributeError)):
        write(repository)
    assert EDGES.read_text() == '{"id": "0a1b2c3d"}'


def test_delete_by_name_needs_a_name_in_every_record():
    store(edge_record(), {"id": "ffffffff", "host": "10.0.0.1"})
    before = EDGES.read_bytes()

    with pytest.raises(KeyError):
        EdgeRepository(mode=ORIGIN_MODE).delete_by_name("sp01")
    assert EDGES.read_bytes() == before


# ---------------------------------------------------------------------------------------
# The id migration


def test_records_without_an_id_get_one_at_the_first_construction():
    records = [{"id": "", "name": "a", "host": "10.0.0.1"}, {"name": "b", "host": "10.0.0.2"},
               {"id": None, "name": "c"}, {"id": 0, "name": "d"}, {"id": False, "name": "e"},
               {"id": [], "name": "f"}, {"id": "not-hex!", "name": "g"}, {"id": 7, "name": "h"}]
    EDGES.write_text(json.dumps(records))

    EdgeRepository(mode=ORIGIN_MODE)

    migrated = json.loads(EDGES.read_text())
    assert EDGES.read_text() == json.dumps(migrated, indent=4)
    assert [list(r) for r in migrated[:2]] == [["id", "name", "host"], ["name", "host", "id"]]
    new_ids = [r["id"] for r in migrated[:6]]
    assert all(re.fullmatch(r"[0-9a-f]{8}", i) for i in new_ids)
    assert len(set(new_ids)) == 6
    assert [r["id"] for r in migrated[6:]] == ["not-hex!", 7]


@pytest.mark.parametrize("content", ["[]", '[{"id":"0a1b2c3d","name":"a"}]'])
def test_a_file_that_needs_no_migration_is_not_written(content):
    EDGES.write_text(content)
    before = EDGES.stat().st_mtime_ns

    EdgeRepository(mode=ORIGIN_MODE)

    assert (EDGES.read_text(), EDGES.stat().st_mtime_ns) == (content, before)


def test_the_migration_runs_once_per_file_and_process():
    EDGES.write_text("[]")
    EdgeRepository(mode=ORIGIN_MODE)
    EDGES.write_text('[{"name": "by hand"}]')

    EdgeRepository(mode=("edge", ""))
    assert EDGES.read_text() == '[{"name": "by hand"}]'

    VOD_EDGES.parent.mkdir(parents=True)
    VOD_EDGES.write_text('[{"name": "vod"}]')
    EdgeRepository(mode="vod")
    assert "id" in json.loads(VOD_EDGES.read_text())[0]


def test_a_failed_migration_leaves_the_file_unmarked(monkeypatch):
    class NoIds:
        @staticmethod
        def uuid4():
            raise OSError("no randomness")

    EDGES.write_text('[{"name": "a"}]')
    with monkeypatch.context() as patch:
        patch.setattr(talisk, "uuid", NoIds)
        with pytest.raises(OSError, match="no randomness"):
            EdgeRepository(mode=ORIGIN_MODE)
    assert str(EDGES) not in EdgeRepository._migrated_paths
    assert EDGES.read_text() == '[{"name": "a"}]'

    EdgeRepository(mode=ORIGIN_MODE)
    assert "id" in json.loads(EDGES.read_text())[0]


def test_a_corrupt_file_does_not_stop_the_construction(caplog):
    EDGES.write_text("{")

    repository = EdgeRepository(mode=ORIGIN_MODE)

    assert repository.path == str(EDGES)
    assert EDGES.read_text() == "{"
    assert len(load_errors(caplog)) == 1


def test_concurrent_writers_lose_no_record(tmp_path):
    EDGES.write_text("[]")
    go = tmp_path / "go"
    script = (
        "import os, sys, time\n"
        "from fenx.controllers.talisk import EdgeRepository\n"
        "repository = EdgeRepository(mode=('origin', ''))\n"
        "print(flush=True)\n"
        "while not os.path.exists(sys.argv[2]):\n"
        "    time.sleep(0.001)\n"
        "for i in range(100):\n"
        "    repository.create({'id': f'{sys.argv[1]}{i:07d}', 'host': '10.0.0.1', 'port': '1', 'name': 'x'})\n")
    writers = [subprocess.Popen([sys.executable, "-c", script, tag, str(go)], stdout=subprocess.PIPE)
               for tag in "ab"]
    for writer in writers:
        writer.stdout.readline()  # ready: both start writing at the same moment
    go.touch()
    for writer in writers:
        assert writer.wait(60) == 0
        writer.stdout.close()

    ids = [r["id"] for r in json.loads(EDGES.read_text())]
    assert sorted(ids) == sorted(f"{t}{i:07d}" for t in "ab" for i in range(100))
