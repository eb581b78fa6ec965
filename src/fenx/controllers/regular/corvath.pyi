from __future__ import annotations

from collections.abc import Iterable

from fenx.controllers.velmont import BaseController
from fenx.utils.farnoth import LoadEdgesAndPeers

_Mode = tuple[str, str] | str

class RegularController(BaseController):
    def __init__(self, mode: _Mode, farnoth: LoadEdgesAndPeers | None) -> None:
        """Makes the firewall controller of a regular mode, with the loader or None."""
    def load_iptables_rules(self, rules: Iterable[str]) -> None:
        """Hands the rule lines, joined, to iptables-restore."""
