"""The README's calls of a host service, written as its code would be: tests/test_stubs.py
checks them with mypy --strict against the package's stubs. Never run; only checked."""
from __future__ import annotations

from fenx.controllers.brasmoor import PeersController
from fenx.controllers.grennet import CommonController
from fenx.controllers.talisk import EdgeRepository, EdgesController
from fenx.models.hastrel import AddPeer
from fenx.models.junwick import AddEdge
from fenx.models.nerrowd import Iptables
from fenx.utils import Utils
from fenx.utils.farnoth import LoadEdgesAndPeers

mode: tuple[str, str] = Utils.checkmode()
loader = LoadEdgesAndPeers(mode=mode)
firewall = CommonController(mode, loader)

firewall.load()
rule = Iptables(target="ACCEPT", protocol="tcp", iin="", src="198.51.100.7", srcport="",
                iout="", dst="", dstport="9090")
inserted: str = firewall.add(rule)
firewall.save()
rows: list[dict[str, str]] = firewall.getTables()

peers = PeersController(mode, loader)
peers.add_peer_method(AddPeer(oid="7", name="partner", host="cdn.partner.example",
                              ips=["203.0.113.5"], port="8443"))

edges = EdgesController(mode, loader)
edges.add_edge_method(AddEdge(name="sp01", host="198.51.100.20", port="9099"))
loader.farnoth(mode)

stored: dict[str, object] | None = EdgeRepository(mode).find_by_id("a1b2c3d4")
