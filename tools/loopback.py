"""Loopback servers for the sandbox: nginx under a main configuration of its own, which
includes the health-check snippet directories, and the health-check endpoint of an edge.

The tests (their fixtures, through tests/helpers.py), the demo and the benchmark start them
inside tools/sandbox.
The sandbox has no pid namespace, so nginx is stopped by the pid of its master, and a
server thread by closing its socket.
"""
import http.client
import http.server
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

# The path nginx reads by default: the system's own `nginx -t` and `nginx -s reload` act
# on this configuration. In the sandbox /etc is an overlay private to the run.
MAIN_CONFIG = Path("/etc/nginx/nginx.conf")
# nginx opens its compiled-in error log before it reads the configuration.
DEFAULT_LOG_DIR = Path("/var/log/nginx")

CONFIG = """\
# Written by tools/loopback.py for a sandboxed run.
worker_processes 1;
pid {run}/nginx.pid;
error_log {run}/error.log;
events {{
    worker_connections 64;
}}
http {{
    access_log off;
    client_body_temp_path {run}/body;
    proxy_temp_path {run}/proxy;
    fastcgi_temp_path {run}/fastcgi;
    uwsgi_temp_path {run}/uwsgi;
    scgi_temp_path {run}/scgi;
    include /etc/nginx/doctor-upstreams/*.conf;
    server {{
        listen {address}:{port};
        include /etc/nginx/doctor-locations/*.conf;
    }}
}}
"""


def _wait(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} within {timeout} s")
        time.sleep(0.02)


class Nginx:
    """An nginx master in the foreground (`daemon off`), serving the health-check paths on
    address:port. start() writes the main configuration, stop() ends the master by its pid
    and puts back the configuration that was there before."""

    def __init__(self, port=8088, address="127.0.0.1", run_dir="/run/fenx-nginx"):
        self.address, self.port, self.run = address, port, Path(run_dir)
        self.process = None
        self._previous = None

    @property
    def pid_file(self):
        return self.run / "nginx.pid"

    def start(self):
        self.run.mkdir(parents=True, exist_ok=True)
        DEFAULT_LOG_DIR.mkdir(parents=True, exist_ok=True)
        self._previous = MAIN_CONFIG.read_text() if MAIN_CONFIG.exists() else None
        MAIN_CONFIG.parent.mkdir(parents=True, exist_ok=True)
        MAIN_CONFIG.write_text(CONFIG.format(run=self.run, address=self.address, port=self.port))
        self.process = subprocess.Popen(["nginx", "-g", "daemon off;"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _wait(self._serving, 10, "nginx serving")
        except BaseException:
            self.stop()
            raise
        return self

    def _serving(self):
        if self.process.poll() is not None:
            log = self.run / "error.log"
            raise RuntimeError("nginx exited: " + (log.read_text() if log.exists() else "no log"))
        if not self.pid_file.exists():
            return False
        with socket.socket() as probe:
            return probe.connect_ex((self.address, self.port)) == 0

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        if self._previous is not None:
            MAIN_CONFIG.write_text(self._previous)
            self._previous = None

    def get(self, path):
        """(status, body text) of GET path, one connection a request."""
        connection = http.client.HTTPConnection(self.address, self.port, timeout=5)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def wait_for(self, path, body=None, status=200, timeout=10):
        """Polls GET path until it answers `status` (with `body`, unless None): a reload is
        asynchronous (the master starts new workers after `nginx -s reload` has returned).
        Returns the last answer, whatever it was, when the time is up."""
        last = None

        def answered():
            nonlocal last
            last = self.get(path)
            return last[0] == status and body in (None, last[1])

        try:
            _wait(answered, timeout, f"{path} answering {status}")
        except TimeoutError:
            pass
        return last


class Trickle:
    """A body sent a byte every `interval` seconds: `length` bytes under their
    Content-Length (blanks, then "[]"), or, with no length, bytes without an end until the
    client goes away. Either way the server stops after `limit` seconds."""

    def __init__(self, length=None, interval=0.25, limit=60):
        self.length, self.interval, self.limit = length, interval, limit

    def send(self, handler, status=200):
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        if self.length is not None:
            handler.send_header("Content-Length", str(self.length))
        handler.end_headers()
        body = b" " * (self.length - 2) + b"[]" if self.length is not None else None
        deadline = time.monotonic() + self.limit
        # Not time.sleep, which the tests patch to end the system's own loops.
        pause = threading.Event()
        sent = 0
        while (body is None or sent < len(body)) and time.monotonic() < deadline:
            try:
                handler.wfile.write(body[sent:sent + 1] if body is not None else b" ")
                handler.wfile.flush()
            except OSError:
                return
            sent += 1
            pause.wait(self.interval)


class Server:
    """An HTTP server on a loopback address, in a thread of this process: every GET gets
    what answer(path, headers) returns, (status, body text or a Trickle). stop() closes its socket, so
    that a connection is then refused (a server that is only shut down would still
    accept)."""

    def __init__(self, address, port, answer):
        self.address, self.port = address, port

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = answer(self.path, dict(self.headers))
                if isinstance(body, Trickle):
                    body.send(self, status)
                    return
                payload = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        if self.thread is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(5)
            self.thread = None


def health_server(address="127.0.0.2", port=1701):
    """The health-check endpoint of an edge: "/varko/doctor" answers 200 with
    health_body(address), any other path 404."""
    body = health_body(address)
    return Server(address, port, lambda path, headers: (200, body) if path == "/varko/doctor" else (404, ""))


def health_body(address):
    return f"edge {address} healthy\n"


def in_sandbox():
    """True inside a network namespace other than pid 1's (tools/sandbox)."""
    try:
        return os.readlink("/proc/self/ns/net") != os.readlink("/proc/1/ns/net")
    except OSError:
        return os.environ.get("FENX_SANDBOX") == "inside"
