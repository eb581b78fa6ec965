"""The firewall lock as a host meets it: turns in the order they were asked for, between threads
and processes alike; a bound on every wait and on every tool child; a forked child that starts
free; an interpreter that exits cleanly whatever a thread is doing inside the system; and a lock
file that may be removed, replaced or planted without letting a second change in.

The lock is held for real: another process runs Utils.add_rule, whose iptables (a shim) waits
on a fifo until the test lets it go."""
import json
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

import fenx
from fenx.controllers.regular import RegularPeersController
from fenx.controllers.talisk import EdgesController
from fenx.models.junwick import AddEdge
from fenx.utils import Utils
from fenx.utils.farnoth import LoadEdgesAndPeers
from helpers import (
    EDGES,
    IPSET_JSON,
    ORIGIN_MODE,
    PEERS,
    Holder,
    fresh_process,
    input_rules,
    members,
    peer,
    port_rules,
    printed,
    set_entry,
    wait_for,
    write,
)

LOCK_FILE = Path("/run/fenx-net-firewall.lock")


def edges():
    return EdgesController(mode=ORIGIN_MODE, farnoth=None)


def stored_edges():
    return json.loads(EDGES.read_text())


@pytest.fixture(autouse=True)
def stores():
    write(IPSET_JSON, {"list": [set_entry("edges", [])]})
    write(EDGES, [])
    write(PEERS, [])


@pytest.fixture
def holder(shims, tmp_path):
    held = Holder(shims, tmp_path)
    yield held
    held.release()


@pytest.fixture
def patient(monkeypatch):
    """fenx.LOCK_WAIT_S, set for the test."""
    def wait(seconds):
        monkeypatch.setattr(fenx, "LOCK_WAIT_S", seconds)
    return wait


def in_thread(job):
    """`job` on a thread of its own; the event is set once it returned, its error kept."""
    done, errors = threading.Event(), []

    def run():
        try:
            job()
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            errors.append(e)
        done.set()

    threading.Thread(target=run, daemon=True).start()
    return done, errors


# ---------------------------------------------------------------------------------------
# Waiting, and giving up


def test_a_change_waits_for_a_holder_in_another_process_and_a_reading_one_does_not(holder):
    controller = edges()
    done, errors = in_thread(lambda: controller.add_edge_method(AddEdge(name="sp01", host="10.1.2.3",
                                                                        port="9100"), set_doctor_conf=False))

    assert controller.get_edges() == [] and controller.grennet.getTables() is not None
    assert not done.wait(0.5)
    assert stored_edges() == []

    holder.release()
    assert done.wait(30) and not errors
    assert [e["host"] for e in stored_edges()] == ["10.1.2.3"]


@pytest.mark.parametrize("stopped", [False, True], ids=["holder-running", "holder-stopped"])
def test_a_change_gives_up_at_the_bound_naming_the_lock_file_and_its_holder(holder, patient, stopped):
    if stopped:
        os.kill(holder.pid, signal.SIGSTOP)
    patient(0.5)
    before = stored_edges(), members("edges")

    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        edges().add_edge_method(AddEdge(name="sp01", host="10.1.2.3", port="9100"), set_doctor_conf=False)

    assert time.monotonic() - started >= 0.5
    message = str(raised.value)
    assert str(LOCK_FILE) in message and f"held by pid {holder.pid}, Utils.add_rule, since " in message
    # Nothing changed, and a reader of the lock file sees who holds it.
    assert (stored_edges(), members("edges")) == before
    assert LOCK_FILE.read_text().startswith(f"holder: pid {holder.pid}, Utils.add_rule, since ")


@pytest.mark.parametrize("value", [-1, float("nan"), float("inf"), "60", None])
def test_a_wait_setting_that_is_no_number_of_seconds_is_refused_before_anything_changes(monkeypatch, value):
    monkeypatch.setattr(fenx, "LOCK_WAIT_S", value)
    with pytest.raises((ValueError, TypeError), match="fenx.LOCK_WAIT_S"):
        Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "9100")
    assert not any("9100" in line for line in input_rules())


def test_a_hung_tool_is_killed_at_its_time_limit_and_its_command_fails(shims, tmp_path, monkeypatch, capfd):
    monkeypatch.setattr(fenx, "TOOL_TIMEOUT_S", 0.5)
    fifo = tmp_path / "hang"
    os.mkfifo(fifo)
    shims.wrap("ipset").hold(r"^ipset (-A|del) peers 10\.0\.0\.1$", fifo)
    controller = RegularPeersController(ORIGIN_MODE, None)

    # An unchecked command: the add's failure line, and the port rule is still made sure of.
    assert controller.addpeer(peer(), "10.0.0.1") is None
    out, err = capfd.readouterr()
    assert "Não foi possível adicionar o host 10.0.0.1 ao ipset." in out
    assert "ipset did not end within 0.5 s and was killed" in err
    assert port_rules("peers") != [] and members("peers") == []
    # A checked one raises as for a failing exit status.
    with pytest.raises(subprocess.CalledProcessError) as raised:
        controller.ipset_delete_peers(["10.0.0.1"])
    assert raised.value.returncode == -signal.SIGKILL


# ---------------------------------------------------------------------------------------
# Turns in order

LOOP = """
import os, sys
from fenx.utils import Utils
count = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
while not os.path.exists(sys.argv[2]):
    Utils.clear_rules_for_block("absent")
    os.write(count, b".")
"""


class Looper:
    """Another process changing back to back: each change one hold of the lock (one ipset
    command), counted in a file as it ends."""

    def __init__(self, directory, script=LOOP):
        self.count, self.stop = directory / "count", directory / "stop"
        self.process = fresh_process(script, self.count, self.stop, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: self.holds() > 3, what="the looping process")

    def holds(self):
        return self.count.stat().st_size if self.count.exists() else 0

    def close(self):
        self.stop.touch()
        assert self.process.wait(timeout=60) == 0


def test_a_change_waits_a_hold_or_two_of_a_process_that_changes_back_to_back(shims, tmp_path):
    # Every ipset command is a shim, a fresh interpreter: holds of a few tens of milliseconds.
    shims.wrap("ipset")
    looper = Looper(tmp_path)
    try:
        waited = []
        for _ in range(10):
            before = looper.holds()
            Utils.clear_rules_for_block("absent")
            waited.append(looper.holds() - before)
    finally:
        looper.close()
    # The hold in progress when the change asked, perhaps the one whose ticket came just
    # before, and one that ended while the count was read: never the process's every hold.
    assert max(waited) <= 3, waited


def test_threads_of_one_process_get_their_turns_in_order(shims):
    shims.wrap("ipset")
    ended, seen, guard = [0], [], threading.Lock()

    def job():
        for _ in range(5):
            before = ended[0]
            Utils.clear_rules_for_block("absent")
            with guard:
                seen.append(ended[0] - before)
                ended[0] += 1

    threads = [threading.Thread(target=job) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    # Each of the seven others is ahead at most once (and one more may end while counting).
    assert len(seen) == 40 and max(seen) <= 8, seen


LOADER = """
import os, sys
from fenx.utils.farnoth import LoadEdgesAndPeers
mode = ("origin", "10.9.9.9")
count = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
while not os.path.exists(sys.argv[2]):
    LoadEdgesAndPeers(mode=mode).farnoth(mode)
    os.write(count, b".")
"""


def test_edge_adds_of_eight_threads_behind_a_looping_loader_end_within_a_few_of_its_runs(tmp_path):
    controller = edges()
    for i in range(6):
        controller.add_edge_method(AddEdge(name=f"sp{i}", host=f"10.1.0.{i + 1}", port="9100"),
                                   set_doctor_conf=False)
        RegularPeersController(ORIGIN_MODE, None).add_peer_method(peer(host=f"p{i}.test", ips=[f"10.2.0.{i + 1}"]))
    looper = Looper(tmp_path, LOADER)
    try:
        before = looper.holds()
        threads = [threading.Thread(target=edges().add_edge_method,
                                    args=(AddEdge(name=f"new{i}", host=f"10.3.0.{i + 1}", port="9100"), False))
                   for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        runs = looper.holds() - before
    finally:
        looper.close()
    added = sorted(e["name"] for e in stored_edges() if e["name"].startswith("new"))
    assert added == [f"new{i}" for i in range(8)]
    # The loader takes its turn set by set: the adds, asked for together, go before its next step.
    assert runs <= 3, runs


BUSY = """
import os, sys, threading
from fenx.utils import Utils
count = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT)

def busy():
    while not os.path.exists(sys.argv[2]):
        Utils.clear_rules_for_block("absent")
        os.write(count, b".")

threads = [threading.Thread(target=busy) for _ in range(16)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


def test_a_loader_run_behind_sixteen_busy_request_threads_waits_a_few_of_their_holds(shims, tmp_path):
    # The host's request threads in their process, the loader in another.
    shims.wrap("ipset")
    requests = Looper(tmp_path, BUSY)
    try:
        before = requests.holds()
        LoadEdgesAndPeers(mode=ORIGIN_MODE).farnoth(ORIGIN_MODE)
        held_off = requests.holds() - before
    finally:
        requests.close()
    # Three steps (vod, edges, peers), each behind at most the one turn each thread asked for.
    assert held_off <= 3 * 17, held_off


# ---------------------------------------------------------------------------------------
# Fork

FORK = r"""
import os, sys, threading, time
from fenx.utils import Utils, morvane
fifo = sys.argv[1]
holding = threading.Thread(target=Utils.add_rule, args=("ACCEPT", "tcp", "", "", "", "", "", "7777"))
holding.start()
while not os.path.exists(fifo + ".pid"):
    time.sleep(0.01)
parents = set(morvane._firewall_lock.fds)
signal_read, signal_write = os.pipe()
pid = os.fork()
if pid == 0:
    closed = all(not os.path.exists(f"/proc/self/fd/{fd}") for fd in parents)
    # The child's own change: it waits for the parent's holder, as another process would.
    Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "7100")
    os.write(signal_write, b"closed" if closed else b"still open")
    time.sleep(60)
    os._exit(0)
with open(fifo, "w"):
    pass
holding.join()
print("child:", os.read(signal_read, 20).decode(), flush=True)
# The parent's next change does not wait for the child, which lives on.
Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "7200")
print("parent changed; child alive:", os.waitpid(pid, os.WNOHANG) == (0, 0), flush=True)
os.kill(pid, 9)
os.waitpid(pid, 0)
"""


def test_a_child_forked_while_a_thread_holds_the_lock_starts_free_and_holds_none_of_it(shims, tmp_path):
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)
    shims.wrap("iptables").hold(r"--dport 7777", fifo)
    forking = fresh_process(FORK, fifo, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = forking.communicate(timeout=60)

    assert forking.returncode == 0, err
    assert out.splitlines() == ["child: closed", "parent changed; child alive: True"]
    rules = "\n".join(input_rules())
    assert "--dport 7100" in rules and "--dport 7200" in rules


# ---------------------------------------------------------------------------------------
# Interpreter exit, whatever a thread of the system is doing

EXITING = r"""
import os, sys, threading, time
import fenx
fenx.TOOL_TIMEOUT_S = float(os.environ.get("TOOL_LIMIT", "30"))
scenario = sys.argv[1]

class SlowTeardown:
    # A host whose own teardown takes a while: the window in which a thread that wakes in our
    # frames would crash the exit.
    def __del__(self):
        time.sleep(1)

teardown = SlowTeardown()

if scenario == "host-thread-waits-for-the-lock":
    from fenx.controllers.talisk import EdgesController
    from fenx.models.junwick import AddEdge
    edges = EdgesController(mode=("origin", "10.9.9.9"), farnoth=None)
    threading.Thread(target=edges.add_edge_method, args=(AddEdge(name="e", host="10.1.1.1", port="1"), False),
                     daemon=True).start()
elif scenario == "host-thread-in-a-tool-child":
    from fenx.utils import Utils
    threading.Thread(target=Utils.add_rule, args=("ACCEPT", "tcp", "", "", "", "", "", "7777"),
                     daemon=True).start()
elif scenario.startswith("peer-monitor"):
    from services.kestrin import PeerFQDN
    PeerFQDN(("origin", "10.9.9.9")).start_thread()
elif scenario == "fetcher-in-an-http-request":
    import services.lidwen
    services.lidwen.CENTRAL = os.environ["CENTRAL"]
    services.lidwen.FetchClientAddresses().start_thread()
elif scenario == "synchroniser-in-an-http-request":
    from fenx.utils.farnoth import LoadEdgesAndPeers
    loader = LoadEdgesAndPeers(mode=("edge", "127.0.0.1"))
    threading.Thread(target=loader.get_edges_routine, args=("127.0.0.1",), daemon=True).start()
time.sleep(float(os.environ.get("SETTLE", "0.5")))
print("exiting", flush=True)
"""

PEER = {"oid": 1, "name": "p", "ips": ["10.0.0.1"], "host": "p.test", "port": 22, "peering": "WAITING_PEER",
        "token": "t", "network_protocol": "v4only"}


def exit_runs(scenario, runs, env=None):
    """Runs the scenario's interpreter `runs` times under PYTHONMALLOC=debug; the seconds each
    took from its "exiting" line to its end."""
    took = []
    for _ in range(runs):
        exiting = fresh_process(EXITING, scenario, env={"PYTHONMALLOC": "debug", **(env or {})},
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The monitors print their reports on the same stream.
        for line in exiting.stdout:
            if line == "exiting\n":
                break
        started = time.monotonic()
        out, err = exiting.communicate(timeout=90)
        took.append(time.monotonic() - started)
        assert exiting.returncode == 0, err
        assert "Fatal Python error" not in err and "Segmentation" not in err, err
    return took


@pytest.mark.parametrize("scenario", ["host-thread-waits-for-the-lock", "host-thread-in-a-tool-child",
                                      "peer-monitor-in-a-tool-child"])
def test_an_interpreter_exits_cleanly_with_a_thread_waiting_inside_the_system(scenario, shims, tmp_path, dns):
    fifo = tmp_path / "never"
    os.mkfifo(fifo)
    env = {"TOOL_LIMIT": "3"}
    if scenario == "host-thread-waits-for-the-lock":
        holder = Holder(shims, tmp_path)
    else:
        shims.wrap("iptables", "ipset").hold(r"--dport 7777|^ipset del peers", fifo)
        holder = None
        dns.table["p.test"] = ["10.0.0.2"]
        write(PEERS, [PEER])
        env["SETTLE"] = "1.5"
    try:
        took = exit_runs(scenario, 3, env)
    finally:
        if holder is not None:
            holder.release()
    # The exit waits for a thread in a tool child until that child's time limit; a thread
    # waiting for the lock leaves at once.
    assert max(took) < (3 + 12 if scenario != "host-thread-waits-for-the-lock" else 12), took


def test_an_interpreter_exits_cleanly_with_a_monitor_in_a_dns_look_up(dns):
    dns.gates["p.test"] = threading.Event()
    dns.table["p.test"] = ["10.0.0.2"]
    write(PEERS, [PEER])
    took = exit_runs("peer-monitor-in-a-dns-look-up", 2)
    assert max(took) < 12, took


@pytest.mark.parametrize("scenario", ["fetcher-in-an-http-request", "synchroniser-in-an-http-request"])
def test_an_interpreter_exits_cleanly_with_a_thread_in_an_http_request(scenario, central, origin):
    import loopback

    central.answer(loopback.Trickle())
    origin.answer((200, loopback.Trickle()))
    took = exit_runs(scenario, 2, {"CENTRAL": "https://central.fenx.test"})
    assert max(took) < 12, took


# ---------------------------------------------------------------------------------------
# The lock file


@pytest.mark.parametrize("tamper", ["removed", "replaced"])
def test_removing_or_replacing_the_held_lock_file_lets_no_second_change_in(holder, patient, tamper, tmp_path):
    if tamper == "removed":
        LOCK_FILE.unlink()
    else:
        other = LOCK_FILE.with_name("other")
        other.write_text("")
        other.replace(LOCK_FILE)
    patient(0.5)

    with pytest.raises(TimeoutError):
        Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "9100")
    holder.release()
    assert Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "9100") == b""


def clear_lock_path():
    if LOCK_FILE.is_dir() and not LOCK_FILE.is_symlink():
        LOCK_FILE.rmdir()
    elif os.path.lexists(LOCK_FILE):
        LOCK_FILE.unlink()


@pytest.fixture
def lock_path():
    """The lock path to plant something at, cleared before and after the test."""
    clear_lock_path()
    yield LOCK_FILE
    clear_lock_path()


def plant(kind, tmp_path):
    """Something other than a regular file at the lock path; returns what must stay untouched."""
    if kind == "directory":
        LOCK_FILE.mkdir()
    elif kind == "fifo":
        os.mkfifo(LOCK_FILE)
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(LOCK_FILE))
        return server
    elif kind == "dangling-link":
        LOCK_FILE.symlink_to(tmp_path / "target")
        return tmp_path / "target"
    elif kind == "link-loop":
        LOCK_FILE.symlink_to(LOCK_FILE)
    elif kind == "link-to-a-file":
        (tmp_path / "target").write_text("the user's\n")
        LOCK_FILE.symlink_to(tmp_path / "target")
        return tmp_path / "target"
    return None


@pytest.mark.parametrize("kind", ["directory", "fifo", "socket", "dangling-link", "link-loop", "link-to-a-file"])
def test_whatever_stands_at_the_lock_path_the_changes_still_go_one_at_a_time(kind, shims, tmp_path, patient,
                                                                             lock_path):
    kept = plant(kind, tmp_path)
    try:
        # A change alone runs.
        assert Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "9100") == b""
        # A change beside a holder waits for it.
        holder = Holder(shims, tmp_path)
        patient(0.5)
        with pytest.raises(TimeoutError, match="no lock file names"):
            Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "9101")
        holder.release()
    finally:
        if isinstance(kept, socket.socket):
            kept.close()
    # The lock follows no link.
    if kind == "dangling-link":
        assert not kept.exists()
    if kind == "link-to-a-file":
        assert kept.read_text() == "the user's\n"


# ---------------------------------------------------------------------------------------
# Long jobs take their turns step by step

SYNCHRONISER = """
from fenx.utils.farnoth import LoadEdgesAndPeers
LoadEdgesAndPeers(mode=("origin", "10.9.9.9")).get_edges_routine("127.0.0.1")
"""


def test_a_request_gets_its_turn_between_the_steps_of_a_synchroniser_cycle(origin, capsys):
    received = [{"id": f"{i:08x}", "host": f"10.8.0.{i + 1}", "port": 9100, "name": f"e{i}"} for i in range(30)]
    origin.answer((200, received))
    synchroniser = fresh_process(SYNCHRONISER, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: EDGES.exists() and len(stored_edges()) > 0, what="the cycle's first add")
        assert RegularPeersController(ORIGIN_MODE, None).add_peer_method(peer()) is None
        # The peer went in while the cycle was still adding.
        assert len(stored_edges()) < len(received)
        assert "10.0.0.1" in members("peers")
        wait_for(lambda: len(stored_edges()) == len(received), seconds=120, what="the cycle's end")
    finally:
        synchroniser.kill()
        synchroniser.wait()
    assert sorted(e["host"] for e in stored_edges()) == sorted(e["host"] for e in received)
    printed(capsys)
