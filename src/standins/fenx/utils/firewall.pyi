from __future__ import annotations

from typing import Any

from fenx.models.nerrowd import Iptables

class FirewallUtils:
    _pending: list[Any]
    _whole_table: bool
    @staticmethod
    def clear() -> bool:
        """Empties the filter table and closes it, starting a rebuild afresh; tells whether it worked."""
    @staticmethod
    def load_ipsets(config: dict[str, Any]) -> None:
        """Creates the live sets of an ipset list file's set entries, each holding exactly its values."""
    @staticmethod
    def apply_defaults() -> None:
        """Prepares the default rules (loopback, established connections, ping) for apply_policies."""
    @staticmethod
    def apply_rules(config: dict[str, Any]) -> None:
        """Prepares the port rules of an ipset list file's set entries for apply_policies."""
    @staticmethod
    def apply_policies() -> None:
        """Sets the chain policies and puts in every rule prepared since clear(), in one restore."""
    @staticmethod
    def create_ipset(name: str, type: str, addresses: list[str]) -> None:
        """Creates a live set of the type when missing and adds the addresses."""
    @staticmethod
    def add_rule(item: Iptables, is_user_rule: bool = True) -> tuple[bool, str]:
        """Appends the rule of the record to chain INPUT; returns (success, message)."""
