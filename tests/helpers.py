"""What the tests share: the system's fixed paths, commands and readers of the live firewall,
builders of the records and rules the tests store or expect, and the stand-ins that the
fixtures of conftest.py set up (the shim directory, the DNS server, the central monitoring
service, the origin appliance, nginx and the loggers' streams).

Test files import from here, never from conftest, which holds the fixtures alone.
"""
import contextlib
import http.server
import io
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import dnslib
import dnslib.server
import trustme

# tools/loopback.py (nginx and the edges' health endpoints) is shared with the demo and the
# benchmark; on the path from here, so that the test files import it by its name too.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import loopback  # noqa: E402
from fenx.models.hastrel import AddPeer  # noqa: E402
from fenx.models.nerrowd import Iptables  # noqa: E402

# ---------------------------------------------------------------------------------------
# The system's fixed paths (private to the sandbox, fresh for every test)

FIREWALL_DIR = Path("/etc/fenx-net-firewall")
IPSET_JSON = FIREWALL_DIR / "ipset.json"
IPSET_EDGES_JSON = FIREWALL_DIR / "ipset-edges.json"
IPSET_DISTRIBUTION_JSON = FIREWALL_DIR / "ipset-distribution.json"
VOD_JSON = FIREWALL_DIR / "vod.json"
SAVE_SCRIPT = FIREWALL_DIR / "scripts" / "iptables-save.sh"
STATUS_FILE = Path("/etc/fenx-net-firewall.yml")

ZUL_DIR = Path("/usr/local/etc/zul")
PEERS = ZUL_DIR / "peers.json"
EDGES = ZUL_DIR / "edges.json"
ENGINE = ZUL_DIR / "engine.yml"

VOD_DIR = Path("/usr/local/etc/vod")
VOD_PEERS = VOD_DIR / "peers.json"
VOD_EDGES = VOD_DIR / "edges.json"
VOD_ENGINE = VOD_DIR / "engine.yml"

RULES_DIR = Path("/usr/local/etc/fenx")
SETS_FILE = RULES_DIR / "ipset.sets"
RULES_FILE = RULES_DIR / "iptables.rules"

UPSTREAMS = Path("/etc/nginx/doctor-upstreams")
LOCATIONS = Path("/etc/nginx/doctor-locations")

# Made afresh before every test; the others are removed and left for the test to make.
FIXED_DIRS = (FIREWALL_DIR, ZUL_DIR, RULES_DIR)
SCRATCH_PATHS = FIXED_DIRS + (VOD_DIR, STATUS_FILE, UPSTREAMS, LOCATIONS)

# The mode value of an origin appliance that most tests run in.
ORIGIN_MODE = ("origin", "10.9.9.9")

# ---------------------------------------------------------------------------------------
# Commands and what they print


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def python(script, *args, check=False):
    """`script` run by a fresh interpreter of this Python: for what happens at import."""
    return run(sys.executable, "-c", script, *args, check=check)


def printed(capsys):
    """The lines printed since the last read, consumed."""
    return capsys.readouterr().out.splitlines()


def refusals(out):
    """The refusal lines of a peer operation in a printed text."""
    return [line for line in out.splitlines() if line.startswith("Não foi possível")]


def operations(cls, *dunders):
    """The names a class defines itself, in order: its operations and the given dunders."""
    return [name for name in vars(cls) if name in dunders or not name.startswith(("__", "_abc"))]


# ---------------------------------------------------------------------------------------
# The live firewall


def host_netns():
    """The network namespace of pid 1 or, where that cannot be read, the one the sandbox
    script started from."""
    try:
        return os.readlink("/proc/1/ns/net")
    except OSError:
        return os.environ.get("FENX_HOST_NETNS")


def empty_firewall():
    for table in ("filter", "nat", "mangle"):
        run("iptables", "-t", table, "-F")
        run("iptables", "-t", table, "-X")
    for chain in ("INPUT", "FORWARD", "OUTPUT"):
        run("iptables", "-P", chain, "ACCEPT")
    # Rules referring to sets are gone, so every set can go.
    run("ipset", "flush")
    run("ipset", "destroy")


def fresh_paths():
    """The fixed directories empty, every other scratch path gone."""
    for path in SCRATCH_PATHS:
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        elif os.path.lexists(path):
            path.unlink()
    for path in FIXED_DIRS:
        path.mkdir(parents=True)


def reset_class_state():
    """The state that classes keep for the whole process, as when their module loaded."""
    utils = sys.modules.get("fenx.utils.morvane")
    if utils is not None:
        utils.Utils.rs = 0
    edges = sys.modules.get("fenx.controllers.talisk")
    if edges is not None:
        edges.EdgeRepository._migrated_paths.clear()


def input_rules(policy=True):
    """Chain INPUT as `iptables -S` prints it: its policy line first, unless `policy` is
    false, then its rules."""
    lines = run("iptables", "-S", "INPUT").stdout.splitlines()
    return lines if policy else lines[1:]


def port_rules(set_name):
    """The rules of chain INPUT that match set `set_name` as the source."""
    return [line for line in input_rules() if f"--match-set {set_name} src" in line]


def saved_rules():
    """Every table's rules and policies as iptables-save prints them, without its comments."""
    return [line for line in run("iptables-save").stdout.splitlines() if not line.startswith("#")]


def firewall_state():
    """Every table's rules and policies, and every set, as the tools print them."""
    return saved_rules(), run("ipset", "save").stdout


def members(name):
    """The members of a live set in sorted order, or None when there is no such set."""
    listing = run("ipset", "list", name, check=False)
    if listing.returncode != 0:
        return None
    return sorted(listing.stdout.split("Members:\n", 1)[1].split())


def listed_members(name):
    """The member lines of a live set in the order `ipset list` prints them; a member with
    options (a timeout) is one line."""
    return run("ipset", "list", name).stdout.split("Members:\n", 1)[1].splitlines()


def make_set(name, *addresses, options=()):
    """A live hash:net set (made unless it is there) holding `addresses`."""
    run("ipset", "create", name, "hash:net", *options, "-exist")
    for address in addresses:
        run("ipset", "add", name, address)


# ---------------------------------------------------------------------------------------
# Records, files and the rules the system makes


def write(path, value, indent=None):
    """A file holding `value`: a text as it stands, anything else as JSON; its directory is
    made if missing."""
    path.parent.mkdir(parents=True, exist_ok=True)
    # Bytes, so that carriage returns reach the file as written.
    path.write_bytes((value if isinstance(value, str) else json.dumps(value, indent=indent)).encode())


def rule_record(**fields):
    """An Iptables record: the given fields, every other one empty."""
    return Iptables(**{**dict.fromkeys(Iptables.__fields__, ""), **fields})


def port_entry(port):
    """A port entry of a set entry in an ipset list file."""
    return {"dstport": port, "target": "ACCEPT", "protocol": "tcp"}


def set_entry(name, values, ssh=()):
    """A hash:net entry of an ipset list file."""
    return {"name": name, "type": "hash:net", "values": list(values), "ssh": list(ssh)}


# The entry of an administrators' network with its ssh port.
ADMINS = set_entry("admins", ["10.1.0.0/16"], [port_entry(22)])


def peer_record(token, ips, host=None, port=22, oid=1, name=None):
    """A peer as the peers file stores it."""
    return {"oid": oid, "name": name, "ips": ips, "host": host, "port": port,
            "peering": "WAITING_PEER", "token": token, "network_protocol": "v4only"}


def peer(**fields):
    """An AddPeer request: one address of peer.test on port 22, unless `fields` say otherwise."""
    values = {"oid": "1", "name": "peer", "ips": ["10.0.0.1"], "host": "peer.test", "port": "22"}
    values.update(fields)
    return AddPeer(**values)


def edge_record(**fields):
    """An edge as the edges file stores it: sp01 at 10.1.2.3:9099, unless `fields` say otherwise."""
    record = {"id": "0a1b2c3d", "group": None, "description": None, "label": None,
              "host": "10.1.2.3", "port": 9099, "name": "sp01"}
    record.update(fields)
    return record


def port_rule(set_name, port):
    """The rule that lets set `set_name` in on a TCP port, as `iptables -S` prints it."""
    return (f"-A INPUT -p tcp -m set --match-set {set_name} src -m tcp --dport {port} "
            "-m comment --comment fenx -j ACCEPT")


def rule_command(set_name, port):
    """The iptables run that makes port_rule(set_name, port)."""
    return ["iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", set_name, "src",
            "--dport", port, "-j", "ACCEPT", "-m", "comment", "--comment", "fenx"]


def set_commands(set_name, *addresses):
    """The ipset runs that put each address into the peer set, in order."""
    create = ["ipset", "create", set_name, "-exist", "hash:net", "hashsize", "1024", "family", "inet"]
    return [argv for address in addresses for argv in (create, ["ipset", "-A", set_name, address])]


def upstream(address):
    """The upstream snippet of an edge address."""
    return f"upstream edge_{address.replace('.', '_')} {{\n    server {address}:1701;\n}}\n"


def location(name, address):
    """The location snippet of an edge name at an address."""
    return f"location /edge/{name}/ {{\n    proxy_pass http://edge_{address.replace('.', '_')}/varko/doctor;\n}}\n"


# ---------------------------------------------------------------------------------------
# The stand-ins behind the fixtures


class Shims:
    """Wrappers first on PATH that log every argument vector, then run the real tool or
    fail on a chosen pattern."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.log = self.dir / "calls.jsonl"
        self.rules = self.dir / "failures.json"
        self.rules.write_text("[]")

    def wrap(self, *tools):
        for tool in tools:
            real = shutil.which(tool)
            script = self.dir / tool
            script.write_text(
                f"#!{sys.executable}\n"
                "import json, os, re, sys\n"
                f"real, log, rules = {real!r}, {str(self.log)!r}, {str(self.rules)!r}\n"
                f"argv = [{tool!r}] + sys.argv[1:]\n"
                "with open(log, 'a') as f:\n"
                "    f.write(json.dumps(argv) + '\\n')\n"
                "for rule in json.load(open(rules)):\n"
                "    if re.search(rule['pattern'], ' '.join(argv)):\n"
                "        if rule.get('hold'):\n"
                "            with open(rule['hold'] + '.pid', 'w') as f:\n"
                "                f.write(str(os.getpid()))\n"
                "            open(rule['hold']).read()\n"
                "        sys.stdout.write(rule['stdout'])\n"
                "        sys.stderr.write(rule['stderr'])\n"
                "        sys.exit(rule['status'])\n"
                "if real is None:\n"
                "    sys.exit(127)\n"
                "os.execv(real, [real] + sys.argv[1:])\n"
            )
            script.chmod(0o755)
        return self

    def fail(self, pattern, status=1, stderr="injected failure\n", stdout=""):
        """Make every call whose argv, joined by blanks, matches the regex `pattern` exit
        with `status` instead of running the tool."""
        rules = json.loads(self.rules.read_text())
        rules.append({"pattern": pattern, "status": status, "stderr": stderr, "stdout": stdout})
        self.rules.write_text(json.dumps(rules))

    def hold(self, pattern, fifo):
        """Make every call whose argv matches `pattern` write its pid to `fifo`.pid,
        then wait until `fifo` is opened for writing and closed, and fail without running
        the tool: a command that is still running when its caller is killed."""
        rules = json.loads(self.rules.read_text())
        rules.append({"pattern": pattern, "hold": str(fifo), "status": 1, "stderr": "", "stdout": ""})
        self.rules.write_text(json.dumps(rules))

    def recover(self):
        """Every tool runs for real again: the failures and holds are forgotten."""
        self.rules.write_text("[]")

    def calls(self, tool=None):
        if not self.log.exists():
            return []
        argvs = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [a for a in argvs if tool is None or a[0] == tool]

    def clear(self):
        if self.log.exists():
            self.log.unlink()


def wait_for(condition, seconds=30, what="the condition"):
    """Waits, bounded, until `condition()` holds."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not come within {seconds} s"
        time.sleep(0.01)


def fresh_process(script, *args, env=None, **kwargs):
    """`script` in a fresh interpreter of the system, with the test's environment as it is now
    (the shims first on PATH, a trusted CA)."""
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **(env or {})}
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], env=environment, text=True,
                            **kwargs)


HOLD = """
from fenx.utils import Utils
Utils.add_rule("ACCEPT", "tcp", "", "", "", "", "", "7777")
"""


class Holder:
    """Another process inside a change (Utils.add_rule), holding the firewall lock until
    release(): its iptables, a shim, waits on a fifo and then fails without running the tool."""

    def __init__(self, shims, directory):
        self.fifo = Path(directory) / "hold"
        os.mkfifo(self.fifo)
        shims.wrap("iptables").hold(r"--dport 7777", self.fifo)
        self.process = fresh_process(HOLD, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        wait_for(Path(f"{self.fifo}.pid").exists, what="the holder's turn")

    def release(self):
        if self.process.poll() is None:
            os.kill(self.pid, signal.SIGCONT)
            with open(self.fifo, "w"):
                pass
        assert self.process.wait(timeout=30) == 0


class Zone(dnslib.server.BaseResolver):
    """The answers of the DNS server: a name (without the final dot, any case) maps to a
    list of IPv4 addresses, its A records, or to "NXDOMAIN" or "SERVFAIL". A name not in
    the table does not exist; a name with addresses has no records of other types.

    A name in `gates` is answered only once its event is set (each question waits at most
    GATE_BOUND seconds): the slow name server of a test, held as long as the test needs."""

    GATE_BOUND = 10

    def __init__(self):
        self.table = {}
        self.questions = []
        self.gates = {}

    def resolve(self, request, handler):
        question = request.q
        name = str(question.qname).rstrip(".").lower()
        self.questions.append((name, dnslib.QTYPE[question.qtype]))
        if name in self.gates:
            self.gates[name].wait(self.GATE_BOUND)
        reply = request.reply()
        answer = self.table.get(name, "NXDOMAIN")
        if answer in ("NXDOMAIN", "SERVFAIL"):
            reply.header.rcode = getattr(dnslib.RCODE, answer)
        elif question.qtype == dnslib.QTYPE.A:
            for address in answer:
                reply.add_answer(dnslib.RR(question.qname, dnslib.QTYPE.A, rdata=dnslib.A(address), ttl=60))
        return reply


@contextlib.contextmanager
def dns_server(zone):
    """A DNS server on 127.0.0.1:53, where the sandbox's resolv.conf points, answering from
    `zone`."""
    quiet = dnslib.server.DNSLogger(logf=lambda message: None)
    server = dnslib.server.DNSServer(zone, address="127.0.0.1", port=53, logger=quiet)
    # A short poll keeps the shutdown at the end of each test quick.
    thread = threading.Thread(target=server.server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        yield zone
    finally:
        server.stop()
        server.server.server_close()
        thread.join()


CENTRAL_NAME = "central.fenx.test"


class Central:
    """The central monitoring service: HTTPS on 127.0.0.1:443 under CENTRAL_NAME, with a
    certificate of a throwaway CA. Every GET is answered with `status` and `body` (an
    object sent as JSON, bytes sent as they are, or a loopback.Trickle) and its path recorded in `paths`."""

    def __init__(self, tmp_path):
        self.status, self.body, self.paths = 200, {"data": []}, []
        self.ca = trustme.CA()
        self.bundle = tmp_path / "central-ca.pem"
        self.ca.cert_pem.write_to_path(str(self.bundle))
        # A CA that never signed the service's certificate.
        self.stranger = tmp_path / "stranger-ca.pem"
        trustme.CA().cert_pem.write_to_path(str(self.stranger))

    def answer(self, body, status=200):
        self.body, self.status = body, status

    def serve(self):
        central = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                central.paths.append(self.path)
                if isinstance(central.body, loopback.Trickle):
                    central.body.send(self, central.status)
                    return
                body = central.body if isinstance(central.body, bytes) else json.dumps(central.body).encode()
                self.send_response(central.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ca.issue_cert(CENTRAL_NAME).configure_cert(context)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        # A short poll keeps the shutdown at the end of each test quick.
        thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        return server, thread


class OnePass(threading.Event):
    """A monitor's stop flag whose timed wait ends the loop, so that run() makes one pass
    and returns. It records the timeout of every wait it was asked for."""

    def __init__(self):
        super().__init__()
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        self.set()
        return True


@contextlib.contextmanager
def serving_nginx():
    """The real nginx under the test main configuration at /etc/nginx/nginx.conf (pid, error
    log and temp paths under /run, no access log, the two snippet directories included),
    serving on 127.0.0.1:8088; the health-check endpoints of the edges 127.0.0.2 and
    127.0.0.3 behind it. The master is stopped by its pid."""
    health = [loopback.health_server(address).start() for address in ("127.0.0.2", "127.0.0.3")]
    try:
        server = loopback.Nginx().start()
        try:
            yield server
        finally:
            server.stop()
    finally:
        for endpoint in health:
            endpoint.stop()


class LogLines:
    """What one logger's own handler wrote during a test."""

    def __init__(self, handler):
        self.handler, self.stream = handler, io.StringIO()

    def __enter__(self):
        self.previous = self.handler.setStream(self.stream)
        return self

    def __exit__(self, *exc):
        self.handler.setStream(self.previous)

    def lines(self):
        return self.stream.getvalue().splitlines()

    def clear(self):
        self.stream.seek(0)
        self.stream.truncate()


class Origin:
    """The origin appliance's host API at 127.0.0.1:9099: GET "/get-edges" answers the
    next (status, body) of `answers`, the last one again once they run out; any other path
    404. `requests` holds the (path, headers) of every request."""

    def __init__(self):
        self.answers = [(200, "[]")]
        self.requests = []
        self.server = loopback.Server("127.0.0.1", 9099, self._answer).start()

    def _answer(self, path, headers):
        self.requests.append((path, headers))
        if path != "/get-edges":
            return 404, "not found"
        status, body = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        return status, body if isinstance(body, (str, loopback.Trickle)) else json.dumps(body)

    def answer(self, *answers):
        """The answers of the next requests: (status, body), body a text, a loopback.Trickle
        or a JSON value."""
        self.answers = list(answers)

    def close(self):
        """No server any more: its socket is closed, so a connection is refused."""
        self.server.stop()
