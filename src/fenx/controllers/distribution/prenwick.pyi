from __future__ import annotations

from collections.abc import Iterable
from subprocess import CalledProcessError
from typing import Any

from fenx.controllers.velmont import BaseController
from fenx.models.nerrowd import Iptables
from fenx.utils.farnoth import LoadEdgesAndPeers

_Mode = tuple[str, str] | str

class DistributionController(BaseController):
    def __init__(self, mode: _Mode, edge_peer_loader: LoadEdgesAndPeers | None) -> None:
        """Makes the firewall controller of the distribution mode, with the loader or None."""
    def getTables(self) -> list[dict[str, str]]:
        """Returns the rules of the filter table, one mapping a rule, in listing order."""
    def add(self, item: Iptables) -> str:
        """Appends the rule of the record to chain INPUT, tagged "fenx"; returns "success" or the error."""
    def _get_tables_internal(self) -> list[dict[str, str]]: ...
    def _add_rule_internal(self, rule: Iptables) -> str: ...
    def reset(self) -> None:
        """Rebuilds the filter, nat and mangle tables from the distribution ipset list file, then the edges and peers."""
    def one(self, number: str) -> dict[str, str] | None:
        """Returns the rule of the filter table with that number, or None."""
    def load_iptables_rules(self, rules: Iterable[str]) -> None:
        """Hands the rule lines, joined, to iptables-restore."""
    def save(self) -> CalledProcessError | None:
        """Saves the live rules through the save script; returns the process error when it fails."""
    def _flush_tables(self) -> None: ...
    def _load_distribution_config(self) -> dict[str, Any]: ...
    def _apply_basic_rules(self) -> None: ...
    def _apply_ipsets_and_rules(self, config: dict[str, Any]) -> None: ...
    def _ensure_ipset(self, name: str, set_type: str) -> None: ...
    def _populate_ipset(self, name: str, set_type: str, values: list[str]) -> None: ...
    def _populate_hash_ipset(self, name: str, values: list[str]) -> None: ...
    def _populate_list_ipset(self, name: str, subsets: list[str]) -> None: ...
    def _apply_ssh_rules(self, name: str, ssh_rules: list[dict[str, Any]]) -> None: ...
