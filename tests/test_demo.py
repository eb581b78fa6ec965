"""The README's main command: the demo runs the main job on its sample configuration."""
import sys
from pathlib import Path

from helpers import SETS_FILE, run

DEMO = Path(__file__).resolve().parent.parent / "tools" / "demo.py"


def test_the_demo_loads_saves_and_shows_the_firewall():
    done = run(sys.executable, str(DEMO), check=False)

    assert done.returncode == 0, done.stderr
    out = done.stdout
    for line in ("== mode detected: ('origin', '192.0.2.10')",
                 "[INFO] VOD adicionada: 192.0.2.20",
                 "[SUCCESS] Regras carregadas com sucesso.",
                 "[INFO] IPSets salvos em ipset.sets",
                 "-A INPUT -p tcp -m set --match-set viewers src -m tcp --dport 443 -m comment "
                 "--comment fenx-default -j ACCEPT",
                 "-A INPUT -s 198.51.100.7/32 -p tcp -m tcp --dport 9090 -m comment --comment fenx-user -j ACCEPT",
                 "== ipset list",
                 "== /usr/local/etc/fenx/iptables.rules",
                 "== /etc/nginx/doctor-locations/sp01.conf",
                 "    proxy_pass http://edge_127_0_0_4/varko/doctor;",
                 "== GET http://127.0.0.1:8089/edge/sp01/ through nginx",
                 "200 edge 127.0.0.4 healthy"):
        assert line in out.splitlines()
    assert run("iptables", "-S", "INPUT").stdout.splitlines()[0] == "-P INPUT DROP"
    assert SETS_FILE.read_text() == run("ipset", "save").stdout
