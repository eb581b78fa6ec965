from __future__ import annotations

from typing import Any

class LoadEdgesAndPeers:
    def __init__(self, mode: tuple[str, str]) -> None:
        """Makes the loader of the mode pair."""
    def farnoth(self, m: tuple[str, str]) -> None:
        """Runs the vod step and, except in the edge mode, puts the stored edges and peers back into their sets."""
    def clear_and_add_peers(self) -> None:
        """Empties the mode's peer set and adds every stored peer again."""
    def clear_and_add_edges(self) -> None:
        """Empties the set "edges" and adds every stored edge again."""
    def get_edges_method(self) -> list[dict[str, Any]] | None | Any:
        """Returns the records of the mode's edges file, or None when it cannot be read."""
    def get_peers_method(self) -> list[dict[str, Any]] | None | Any:
        """Returns the records of the mode's peers file, or None when it cannot be read."""
    def get_edge_file_path(self) -> str:
        """Returns the path of the mode's edges file."""
    def get_peers_file_path(self) -> str:
        """Returns the path of the mode's peers file."""
    def get_edges_routine(self, originIp: str) -> None:
        """Mirrors the origin's edge list every 30 seconds; returns at interpreter exit, else only by raising."""
