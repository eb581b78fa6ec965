"""The system's main job on a sample configuration: detect the mode from the engine file,
rebuild and load the firewall of that mode, save it, and show the result. Then add an edge
server and show its health-check snippets and nginx's answer through its health-check path.

Run it through `./dev demo`, which runs it in the sandbox (tools/sandbox): every path it
writes and the firewall it changes are private to that run.
"""
import json
import subprocess
import sys
from pathlib import Path

import loopback

ENGINE_FILE = Path("/usr/local/etc/zul/engine.yml")
ENGINE = """\
# streaming engine configuration (sample)
mode: origin
origin: 192.0.2.10
vod: 192.0.2.20
http_port: 80
name: demo-origin
"""

IPSET_LIST_FILE = Path("/etc/fenx-net-firewall/ipset.json")
IPSET_LIST = {"list": [
    {"name": "admins", "type": "hash:net", "values": ["198.51.100.0/24"],
     "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "viewers", "type": "hash:net", "values": ["203.0.113.0/24", "192.0.2.128/25"],
     "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"},
             {"dstport": 443, "target": "ACCEPT", "protocol": "tcp"}]},
]}


# The demo's own nginx and edge: apart from those of a test session that may run the demo.
NGINX = {"port": 8089, "run_dir": "/run/fenx-demo-nginx"}
EDGE_HOST = "127.0.0.4"


def heading(text):
    print(f"\n== {text}")


def ipset_list_text(config):
    """One set entry a line: easier to read than the indented layout the system writes."""
    entries = ",\n".join("  " + json.dumps(entry) for entry in config["list"])
    return '{"list": [\n' + entries + "\n]}\n"


def show(*argv):
    heading(" ".join(argv))
    subprocess.run(argv, check=True)


def main():
    if not loopback.in_sandbox():
        sys.exit("demo: this changes the firewall; run it through ./dev demo")
    # The tools' own messages then land where they happen.
    sys.stdout.reconfigure(line_buffering=True)

    from fenx.controllers.grennet import CommonController
    from fenx.models.nerrowd import Iptables
    from fenx.utils import Utils

    for path in (ENGINE_FILE, IPSET_LIST_FILE):
        path.parent.mkdir(parents=True, exist_ok=True)
    Path(Utils.base_path).mkdir(parents=True, exist_ok=True)
    ENGINE_FILE.write_text(ENGINE)
    IPSET_LIST_FILE.write_text(ipset_list_text(IPSET_LIST))
    heading(f"sample engine file {ENGINE_FILE}")
    print(ENGINE, end="")
    heading(f"sample ipset list file {IPSET_LIST_FILE}")
    print(IPSET_LIST_FILE.read_text(), end="")

    mode = Utils.checkmode()
    heading(f"mode detected: {mode!r}")
    controller = CommonController(mode=mode, farnoth=None)
    print(f"controller: {type(controller).__name__}")

    heading("load()")
    error = controller.load()
    if error is not None:
        sys.exit(f"demo: load failed: {error}")

    heading("add(): a user rule for one admin workstation")
    blank = dict.fromkeys(Iptables.__fields__, "")
    print(controller.add(Iptables(**{**blank, "target": "ACCEPT", "protocol": "tcp",
                                     "src": "198.51.100.7", "dstport": "9090"})))

    heading("save()")
    error = controller.save()
    if error is not None:
        sys.exit(f"demo: save failed: {error}")

    show("iptables", "-S")
    show("ipset", "list")
    for name in ("default.rules", "user.rules", "iptables.rules"):
        heading(f"{Utils.base_path}/{name}")
        print(Path(Utils.base_path, name).read_text(), end="")
    heading(f"{Utils.ipsetsets}")
    print(Path(Utils.ipsetsets).read_text(), end="")
    heading(f"{IPSET_LIST_FILE} after load()")
    print(ipset_list_text(json.loads(IPSET_LIST_FILE.read_text())), end="")

    show_edge(mode)


def show_edge(mode):
    """Adds an edge whose health-check endpoint answers on loopback, behind a real nginx."""
    from fenx.controllers.talisk import EdgeNginxManager, EdgesController
    from fenx.models.junwick import AddEdge
    from fenx.utils import Utils

    health = loopback.health_server(EDGE_HOST).start()
    nginx = loopback.Nginx(**NGINX)
    try:
        nginx.start()
        heading(f"nginx serving the health-check paths on {nginx.address}:{nginx.port} "
                f"(main configuration {loopback.MAIN_CONFIG}, master pid {nginx.process.pid})")
        print(loopback.MAIN_CONFIG.read_text(), end="")

        heading(f"EdgesController.add_edge_method(): edge sp01 at {EDGE_HOST}, port 9099")
        Utils.addEdgesJson()
        controller = EdgesController(mode=mode, farnoth=None)
        controller.add_edge_method(AddEdge(name="sp01", host=EDGE_HOST, port="9099", label="demo edge"))
        sys.stderr.flush()

        heading(controller.path)
        print(Path(controller.path).read_text())
        for directory in (EdgeNginxManager.NGINX_UP_DIR, EdgeNginxManager.NGINX_LOC_DIR):
            for snippet in sorted(Path(directory).iterdir()):
                heading(str(snippet))
                print(snippet.read_text(), end="")
        heading("the edge's set and port rule")
        subprocess.run(["ipset", "list", "edges"], check=True)
        rules = subprocess.run(["iptables", "-S", "INPUT"], check=True, capture_output=True, text=True).stdout
        print("\n".join(line for line in rules.splitlines() if "match-set edges" in line))

        expected = loopback.health_body(EDGE_HOST)
        answer = nginx.wait_for("/edge/sp01/", expected)
        heading(f"GET http://{nginx.address}:{nginx.port}/edge/sp01/ through nginx")
        print(*answer, sep=" ", end="")
        if answer != (200, expected):
            sys.exit(f"demo: nginx answered {answer!r}")
    finally:
        nginx.stop()
        health.stop()


if __name__ == "__main__":
    main()
