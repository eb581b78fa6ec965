"""The file layer as its writers and readers meet it: atomic writes of long names, the temporary
file a killed writer leaves, stores in a directory that cannot be written, and what a link may
lead a write or a read to."""
import json
import os
import signal
import socket
import stat
import subprocess
import types

import pytest

from fenx.controllers.talisk import EdgeRepository, EdgesController
from fenx.utils.morvane import Utils
from helpers import (
    EDGES,
    FIREWALL_DIR,
    IPSET_JSON,
    LOCATIONS,
    ORIGIN_MODE,
    PEERS,
    UPSTREAMS,
    ZUL_DIR,
    edge_record,
    fresh_process,
    location,
    members,
    peer_record,
    printed,
    run,
    set_entry,
    write,
)
from services.ombrel import EdgeDoctorManager

# ---------------------------------------------------------------------------------------
# Long names


@pytest.mark.parametrize("length", [240, 250])
def test_a_long_valid_name_is_written_and_leaves_no_temporary_file(length):
    name = "e" * length
    EdgeDoctorManager.add_edge(name, "10.0.0.1")
    assert os.listdir(LOCATIONS) == [f"{name}.conf"]
    assert (LOCATIONS / f"{name}.conf").read_text() == location(name, "10.0.0.1")


# A writer of the peers file whose fsync never returns: killed there, it leaves its temporary
# file behind.
STUCK_WRITER = """
import os, sys, threading
from fenx.utils import Utils, morvane

class Stuck:
    def __getattr__(self, name):
        return getattr(os, name)

    @staticmethod
    def fsync(fd):
        print("writing", flush=True)
        threading.Event().wait()

morvane.os = Stuck()
Utils.write_file(sys.argv[1])
"""


def test_a_temporary_file_left_by_a_killed_writer_is_gone_after_the_next_write():
    writer = fresh_process(STUCK_WRITER, PEERS, stdout=subprocess.PIPE)
    assert writer.stdout.readline() == "writing\n"
    os.kill(writer.pid, signal.SIGKILL)
    writer.wait()
    writer.stdout.close()
    [left] = [name for name in os.listdir(ZUL_DIR) if name.endswith(".tmp")]

    Utils.write_file(str(PEERS))

    assert os.listdir(ZUL_DIR) == ["peers.json"]
    assert PEERS.read_text() == "[ ]"
    assert left.startswith(".fenx-")


# ---------------------------------------------------------------------------------------
# A store directory that cannot be written


@pytest.fixture
def read_only():
    """read_only(directory, {name: content}): the files in a fresh tmpfs over `directory`,
    then mounted read-only (root ignores mode bits); unmounted after the test."""
    mounted = []

    def mount(directory, files):
        run("mount", "-t", "tmpfs", "tmpfs", str(directory))
        mounted.append(directory)
        for name, value in files.items():
            write(directory / name, value)
        run("mount", "-o", "remount,ro", str(directory))

    yield mount
    for directory in reversed(mounted):
        run("umount", str(directory))


def test_add_edges_rules_reports_the_write_and_goes_on(read_only, capsys):
    document = {"list": [set_entry("edges", ["10.0.0.1"])]}
    read_only(FIREWALL_DIR, {"ipset.json": document})

    EdgesController(mode=ORIGIN_MODE, farnoth=None).add_edges_rules(types.SimpleNamespace(host="10.0.0.2"))

    lines = printed(capsys)
    assert lines[0].startswith("Error writing to JSON file: ") and str(IPSET_JSON) in lines[0]
    assert "Read-only file system" in lines[0]
    assert members("edges") == ["10.0.0.2"]
    assert json.loads(IPSET_JSON.read_text()) == document


def test_add_peers_rules_reports_the_write_and_returns(read_only, capsys):
    document = {"list": [set_entry("peers", ["10.0.0.1"])]}
    read_only(FIREWALL_DIR, {"ipset.json": document})
    write(PEERS, [peer_record("t", ["10.0.0.9"])])

    assert Utils.add_peers_rules() is None

    [line] = printed(capsys)
    assert str(IPSET_JSON) in line and "Read-only file system" in line
    assert json.loads(IPSET_JSON.read_text()) == document


def test_the_vod_step_reports_the_peers_file_and_returns(read_only, capsys):
    read_only(ZUL_DIR, {"engine.yml": "mode: origin\nvod: 10.20.30.40\norigin: 10.0.0.9\n"})

    assert Utils.load_vod(ORIGIN_MODE[0]) is None

    assert printed(capsys)[-1] == f"[Errno 30] Read-only file system: '{PEERS}'"
    assert members("vod") == ["10.20.30.40"]
    assert not PEERS.exists()


# ---------------------------------------------------------------------------------------
# Links


def make_node(path, kind):
    """Something at `path` that is no regular file: our own character device (null-like),
    a directory, a fifo or a socket."""
    if kind == "device":
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    elif kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(path))
        server.close()
    return path, identity(path)


def identity(path):
    st = os.lstat(path)
    return st.st_ino, stat.S_IFMT(st.st_mode), st.st_rdev


NODES = ["device", "directory", "fifo", "socket"]


# Reading a fifo would wait for a writer: the edges writer reads its store first.
@pytest.mark.parametrize("kind", ["device", "socket"])
def test_an_edges_file_linked_to_something_else_is_left_alone(tmp_path, kind):
    node, before = make_node(tmp_path / "node", kind)
    EDGES.symlink_to(node)

    with pytest.raises(OSError) as raised:
        EdgeRepository(mode=ORIGIN_MODE).create(edge_record(name="a", host="10.0.0.1"))

    assert raised.value.filename == str(EDGES)
    assert identity(node) == before and EDGES.is_symlink()


@pytest.mark.parametrize("kind", NODES)
def test_a_peers_file_linked_to_something_else_is_left_alone(tmp_path, capsys, kind):
    node, before = make_node(tmp_path / "node", kind)
    PEERS.symlink_to(node)

    assert Utils.write_file(str(PEERS)) is None

    [line] = printed(capsys)
    assert str(PEERS) in line and "regular file" in line
    assert identity(node) == before and PEERS.is_symlink()


def test_a_write_through_a_dangling_link_makes_its_target(tmp_path):
    PEERS.symlink_to(tmp_path / "peers.json")
    Utils.write_file(str(PEERS))
    assert (tmp_path / "peers.json").read_text() == "[ ]" and PEERS.is_symlink()


@pytest.mark.parametrize("leads_to", ["nowhere", "itself"])
def test_an_upstream_snippet_link_is_something_there(tmp_path, leads_to):
    UPSTREAMS.mkdir(parents=True)
    link = UPSTREAMS / "upstream-10.0.0.1.conf"
    link.symlink_to(tmp_path / "gone.conf" if leads_to == "nowhere" else link)

    EdgeDoctorManager.add_edge("a", "10.0.0.1")

    assert link.is_symlink() and not (tmp_path / "gone.conf").exists()
    assert (LOCATIONS / "a.conf").read_text() == location("a", "10.0.0.1")


def place(kind, tmp_path):
    """Something at the ipset list file's path that is no file it could read."""
    if kind == "dangling-link":
        IPSET_JSON.symlink_to(tmp_path / "gone.json")
    elif kind == "link-loop":
        IPSET_JSON.symlink_to(IPSET_JSON)
    else:
        IPSET_JSON.mkdir()


@pytest.mark.parametrize("kind", ["dangling-link", "link-loop", "directory"])
def test_an_ipset_list_file_that_is_there_is_not_missing(tmp_path, capsys, kind):
    place(kind, tmp_path)
    with pytest.raises(OSError):
        Utils.load_config("origin")
    assert printed(capsys) == []
