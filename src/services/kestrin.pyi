from __future__ import annotations

import logging
from typing import Any

_Mode = tuple[str, str] | str

logger: logging.Logger

class PeerFQDN:
    def __init__(self, mode: _Mode) -> None:
        """Makes the peer monitor of the mode; starts nothing."""
    def _init_changes(self) -> None: ...
    def start_thread(self) -> None:
        """Starts the daily monitor thread."""
    def resolve_dns(self, hostname: str) -> list[str]:
        """Returns the IPv4 addresses of the host name, or an empty list."""
    def check_port(self, ip: str, port: int = 5000, timeout: int = 5) -> bool:
        """Tells whether a TCP connection to the address and port opens within the timeout."""
    def update_peer_ips(self, peer: dict[str, Any], resolved_ips: list[str]) -> dict[str, Any]:
        """Sets the peer record's addresses to the resolved ones when they differ, notes the change, and returns the record."""
    def process_file(self) -> None:
        """Makes one pass: re-resolves every peer host name and updates the peers file and set."""
    def is_fqdn(self, hostname: str) -> bool:
        """Tells whether the text is a fully-qualified host name."""
    def print_summary(self) -> None:
        """Prints the report of the last pass's changes."""
    def run(self) -> None:
        """The monitor thread's body: a pass at once, then one a day until stopped."""
    def stop(self) -> None:
        """Asks the monitor thread to stop."""
