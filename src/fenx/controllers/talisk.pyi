from __future__ import annotations

import logging
from typing import Any, TextIO

from fenx.models.junwick import AddEdge
from fenx.utils.farnoth import LoadEdgesAndPeers

_Mode = tuple[str, str] | str

class EdgeRepository:
    _migrated_paths: set[str]
    def __init__(self, mode: _Mode) -> None:
        """Opens the edges file of the mode, giving its records ids once per file and process."""
    def migrate_ids(self) -> None:
        """Gives every record of the edges file that lacks one a new id."""
    def all(self) -> list[dict[str, Any]] | Any:
        """Returns the records of the edges file; an empty list when it cannot be read."""
    def find_by_id(self, edge_id: str) -> dict[str, Any] | None:
        """Returns the first edge record with that id, or None."""
    def find_by_name(self, name: str) -> dict[str, Any] | None:
        """Returns the first edge record with that name, or None."""
    def find_all_by_name(self, name: str) -> list[dict[str, Any]]:
        """Returns every edge record with that name, in file order."""
    def find_by_host(self, host: str) -> dict[str, Any] | None:
        """Returns the first edge record with that host, or None."""
    def find_by_name_and_host(self, name: str, host: str) -> dict[str, Any] | None:
        """Returns the first edge record with that name and host, or None."""
    def create(self, data: dict[str, Any]) -> None:
        """Appends the edge record to the edges file."""
    def delete_by_id(self, edge_id: str) -> None:
        """Removes the edge records with that id from the edges file."""
    def delete_by_name(self, name: Any) -> None:
        """Removes the edge records with that name from the edges file."""

class EdgeNginxManager:
    NGINX_UP_DIR: str
    NGINX_LOC_DIR: str
    DEFAULT_PORT: int
    handler: logging.StreamHandler[TextIO]
    formatter: logging.Formatter
    logger: logging.Logger
    @staticmethod
    def sanitize_ip(ip: str) -> str:
        """Returns the address with its dots as underscores, for an upstream name."""
    @classmethod
    def reload_nginx(cls) -> None:
        """Tests the nginx configuration, reloads nginx and logs the outcome."""
    @classmethod
    def add_edge(cls, name: str, ip: str) -> None:
        """Writes the upstream and location snippets of one edge and reloads nginx."""
    @classmethod
    def remove_edge(cls, name: str, ip: str, edges_path: str) -> None:
        """Deletes the location snippet of one edge, and its upstream snippet when no other edge uses it, and reloads nginx."""

class EdgesController:
    def __init__(self, mode: _Mode, farnoth: LoadEdgesAndPeers | None) -> None:
        """Makes the edge controller of the mode, with the mode's firewall controller and edges file."""
    def add_edge(self, aps: AddEdge, host: str) -> Exception | None:
        """Puts the address into the set "edges" and adds the ACCEPT rule for the edge's port when missing."""
    def add_edges_rules(self, edge: AddEdge) -> None:
        """Puts the edge's host back into the set "edges" and into the "edges" entry of the ipset list file."""
    def ipset_delete_edges(self, ips: str) -> None:
        """Deletes one address from the set "edges"."""
    def get_edges(self) -> list[dict[str, Any]]:
        """Returns the records of the edges file."""
    def add_edge_method(self, aps: AddEdge, set_doctor_conf: bool = True) -> None:
        """Stores a new edge, opens the firewall to it, writes its health-check snippets when asked, and saves."""
    def delete_edge(self, edge_id: str, check_doctor_conf: bool = True) -> None:
        """Removes the edge with that id, its address from the set when no other edge has it, its snippets when asked, and saves."""
    def update(self, edge_id: str, data: AddEdge) -> None:
        """Replaces the edge with that id by the record, refusing a bad address or a duplicate first."""
    def one_edge(self, name: str) -> list[dict[str, Any]]:
        """Returns the edge records with that name; 404 when there is none."""
    def find_edge_by_id(self, edge_id: str) -> dict[str, Any]:
        """Returns the edge record with that id; 404 when there is none."""
