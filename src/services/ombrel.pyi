from __future__ import annotations

import logging
from typing import Any, TextIO

_Mode = tuple[str, str] | str

class EdgeDoctorManager:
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

class EdgeDoctor:
    def __init__(self, mode: _Mode) -> None:
        """Makes the health-check batch of the mode's edges file."""
    def get_all(self) -> list[dict[str, Any]] | Any:
        """Returns the records of the edges file; an empty list on any error."""
    def update_doctor_location(self) -> None:
        """Rewrites the health-check snippets of every edge and reloads nginx once."""
