"""The test sandbox: real iptables, ipset and nginx on a private network stack.

Every test runs with the firewall empty (policies ACCEPT, tables flushed, sets destroyed),
the system's fixed directories fresh and the process-wide class state reset.
"""
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import types
from pathlib import Path

import dnslib
import dnslib.server
import pytest
import trustme

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import loopback  # noqa: E402  (tools/loopback.py: the nginx and health servers)

FIXED_DIRS = ("/etc/fenx-net-firewall", "/usr/local/etc/zul", "/usr/local/etc/fenx")
SNIPPET_DIRS = ("/etc/nginx/doctor-upstreams", "/etc/nginx/doctor-locations")
SCRATCH_DIRS = FIXED_DIRS + ("/usr/local/etc/vod", "/etc/fenx-net-firewall.yml") + SNIPPET_DIRS


def _host_netns():
    """The network namespace of pid 1 or, where that cannot be read, the one the sandbox
    script started from."""
    try:
        return os.readlink("/proc/1/ns/net")
    except OSError:
        return os.environ.get("FENX_HOST_NETNS")


@pytest.fixture(scope="session", autouse=True)
def private_network():
    """Refuse to run anywhere but in a network namespace of our own."""
    host = _host_netns()
    if not host or os.readlink("/proc/self/ns/net") == host:
        pytest.exit("tests change firewall state: run them through ./dev (tools/sandbox)", returncode=3)


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def empty_firewall():
    for table in ("filter", "nat", "mangle"):
        run("iptables", "-t", table, "-F")
        run("iptables", "-t", table, "-X")
    for chain in ("INPUT", "FORWARD", "OUTPUT"):
        run("iptables", "-P", chain, "ACCEPT")
    # Rules referring to sets are gone, so every set can go.
    run("ipset", "flush")
    run("ipset", "destroy")


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def _reset_class_state():
    utils = sys.modules.get("fenx.utils.morvane")
    if utils is not None:
        utils.Utils.rs = 0
    edges = sys.modules.get("fenx.controllers.talisk")
    if edges is not None:
        edges.EdgeRepository._migrated_paths.clear()


@pytest.fixture(autouse=True)
def reset():
    """An empty firewall, fresh fixed directories and class state as when loaded."""
    empty_firewall()
    for path in SCRATCH_DIRS:
        _remove(path)
    for path in FIXED_DIRS:
        os.makedirs(path)
    _reset_class_state()
    yield
    _reset_class_state()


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

    def calls(self, tool=None):
        if not self.log.exists():
            return []
        argvs = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [a for a in argvs if tool is None or a[0] == tool]

    def clear(self):
        if self.log.exists():
            self.log.unlink()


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


class Zone(dnslib.server.BaseResolver):
    """The answers of the DNS server: a name (without the final dot, any case) maps to a
    list of IPv4 addresses, its A records, or to "NXDOMAIN" or "SERVFAIL". A name not in
    the table does not exist; a name with addresses has no records of other types."""

    def __init__(self):
        self.table = {}
        self.questions = []

    def resolve(self, request, handler):
        question = request.q
        name = str(question.qname).rstrip(".").lower()
        self.questions.append((name, dnslib.QTYPE[question.qtype]))
        reply = request.reply()
        answer = self.table.get(name, "NXDOMAIN")
        if answer in ("NXDOMAIN", "SERVFAIL"):
            reply.header.rcode = getattr(dnslib.RCODE, answer)
        elif question.qtype == dnslib.QTYPE.A:
            for address in answer:
                reply.add_answer(dnslib.RR(question.qname, dnslib.QTYPE.A, rdata=dnslib.A(address), ttl=60))
        return reply


@pytest.fixture
def dns():
    """A DNS server on 127.0.0.1:53, where the sandbox's resolv.conf points; returns its
    Zone, whose table the test fills."""
    zone = Zone()
    quiet = dnslib.server.DNSLogger(logf=lambda message: None)
    server = dnslib.server.DNSServer(zone, address="127.0.0.1", port=53, logger=quiet)
    # A short poll keeps the shutdown at the end of each test quick.
    thread = threading.Thread(target=server.server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield zone
    server.stop()
    server.server.server_close()
    thread.join()


CENTRAL_NAME = "central.fenx.test"


class Central:
    """The central monitoring service: HTTPS on 127.0.0.1:443 under CENTRAL_NAME, with a
    certificate of a throwaway CA. Every GET is answered with `status` and `body` (an
    object sent as JSON, or bytes sent as they are) and its path recorded in `paths`."""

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
    """The real nginx for the session, under the test main configuration at
    /etc/nginx/nginx.conf (pid, error log and temp paths under /run, no access log, the two
    snippet directories included), serving on 127.0.0.1:8088; the health-check endpoints of
    the edges 127.0.0.2 and 127.0.0.3 behind it. The master is stopped by its pid."""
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
        return status, body if isinstance(body, str) else json.dumps(body)

    def answer(self, *answers):
        """The answers of the next requests: (status, body), body a text or a JSON value."""
        self.answers = list(answers)

    def close(self):
        """No server any more: its socket is closed, so a connection is refused."""
        self.server.stop()


@pytest.fixture
def origin(monkeypatch):
    """An origin appliance on loopback for the edge synchroniser, reached without a proxy."""
    for variable in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(variable, raising=False)
    server = Origin()
    yield server
    server.close()
