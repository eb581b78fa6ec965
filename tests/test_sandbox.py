"""The sandbox itself: real kernel state and devices private to the test run, and the PATH shims."""
import errno
import multiprocessing
import os
import stat
import subprocess
from pathlib import Path

import pytest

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


def mount_at(path):
    """The file system type and source of what is mounted at PATH, as this process sees it."""
    found = None
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        mount, described = line.split(" - ")
        if mount.split()[4] == path:
            found = tuple(described.split()[:2])  # the last mount there is the one in sight
    return found


# The kernel's own numbers of the nodes a program may expect in /dev.
NODES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8), "urandom": (1, 9), "tty": (5, 0)}
LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
         "stderr": "/proc/self/fd/2"}


def test_dev_is_a_private_tmpfs_holding_only_its_own_nodes():
    # The machine's /dev is a devtmpfs with every disk and console on it; none is in reach here.
    assert mount_at("/dev")[0] == "tmpfs"
    assert sorted(os.listdir("/dev")) == sorted([*NODES, *LINKS, "shm"])
    home = os.stat("/dev").st_dev
    for name, (major, minor) in NODES.items():
        node = os.lstat(f"/dev/{name}")
        assert stat.S_ISCHR(node.st_mode), name
        assert (os.major(node.st_rdev), os.minor(node.st_rdev)) == (major, minor), name
        assert stat.S_IMODE(node.st_mode) == 0o666, name
        assert node.st_dev == home, name
    assert {name: os.readlink(f"/dev/{name}") for name in LINKS} == LINKS


def test_the_private_nodes_work(tmp_path):
    with open("/dev/null", "w") as null:
        null.write("gone")
    assert Path("/dev/null").read_bytes() == b""
    with open("/dev/zero", "rb") as zero:
        assert zero.read(8) == bytes(8)
    with open("/dev/urandom", "rb") as urandom, open("/dev/random", "rb") as random:
        assert len(urandom.read(16)) == 16 and len(random.read(16)) == 16
    with pytest.raises(OSError) as full:
        with open("/dev/full", "w") as device:
            device.write("x")
    assert full.value.errno == errno.ENOSPC
    assert subprocess.run(["cat", "/dev/stdin"], input=b"piped", capture_output=True).stdout == b"piped"
    with open(tmp_path / "open", "w") as opened:
        assert os.readlink(f"/dev/fd/{opened.fileno()}") == str(tmp_path / "open")


def test_dev_shm_is_a_tmpfs_of_its_own_for_shared_memory():
    assert mount_at("/dev/shm")[0] == "tmpfs"
    shm = os.stat("/dev/shm")
    assert shm.st_dev != os.stat("/dev").st_dev
    assert stat.S_IMODE(shm.st_mode) == 0o1777
    # A process-shared lock is a POSIX semaphore there.
    lock = multiprocessing.Lock()
    with lock:
        pass
