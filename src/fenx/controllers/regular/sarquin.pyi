from __future__ import annotations

from typing import Any

from fenx.controllers.velmont import BasePeersController
from fenx.models.hastrel import AddPeer
from fenx.utils.farnoth import LoadEdgesAndPeers

_Mode = tuple[str, str] | str

class RegularPeersController(BasePeersController):
    def __init__(self, mode: _Mode, farnoth: LoadEdgesAndPeers | None) -> None:
        """Makes the peers controller of the mode, with the mode's firewall controller."""
    def get_peers(self) -> list[dict[str, Any]] | Any:
        """Returns the records of the peers file; an empty list when it is not valid JSON."""
    def add_peer_method(self, aps: AddPeer) -> str | None:
        """Stores a new peer, puts its addresses into the peer set with the port rule, and saves."""
    def addpeer(self, aps: AddPeer, host: str) -> None:
        """Puts one address into the peer set and adds the ACCEPT rule for the peer's port when missing."""
    def delete_peer(self, aps: AddPeer, farnoth: LoadEdgesAndPeers | None) -> Exception | None:
        """Removes the peers with the record's token from the peers file and their addresses from the peer set, and saves."""
    def ipset_delete_peers(self, ips: list[str]) -> None:
        """Deletes the addresses from the peer set, raising at the first that fails."""
    def one_peer(self, token: str) -> dict[str, Any] | Exception:
        """Returns the peer record with that token, {} when there is none."""
