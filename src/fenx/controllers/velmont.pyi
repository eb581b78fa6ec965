from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any, Union

from fenx.models.hastrel import AddPeer
from fenx.models.nerrowd import Iptables
from fenx.models.wistral import AppendSet
from fenx.models.zembrin import CreateSet
from fenx.utils.farnoth import LoadEdgesAndPeers

_Mode = Union[tuple[str, str], str]

class BaseController(ABC):
    def __init__(self, mode: _Mode, farnoth: LoadEdgesAndPeers | None) -> None:
        """Makes the firewall controller of the mode, with the loader or None."""
    def reset(self) -> None:
        """Rebuilds the live firewall of the mode from its ipset list file alone."""
    def add(self, item: Iptables) -> str:
        """Adiciona regra customizada (apenas na memória)."""
    def save(self) -> Exception | None:
        "Salva regras separadas (default.rules e user.rules)\ne concatena tudo em iptables.rules para retrocompatibilidade."
    def clear(self) -> Any:
        """Flushes the filter table and opens its policies; returns what FirewallUtils.clear() returns."""
    def getTables(self) -> list[dict[str, str]]:
        """Returns the rules of the filter table, one mapping a rule, in listing order."""
    def one(self, num: str) -> dict[str, str] | None:
        """Returns the rule of the filter table with that number, or None."""
    def load(self) -> Exception | None:
        """Carrega regras SEMPRE a partir do template atual + customizações."""

class BasePeersController(ABC):
    def __init__(self, mode: _Mode, farnoth: LoadEdgesAndPeers | None) -> None:
        """Makes the peers controller of the mode, with the loader or None."""
    @abstractmethod
    def get_peers(self) -> list[dict[str, Any]]:
        """Returns the records of the peers file."""
    @abstractmethod
    def add_peer_method(self, aps: AddPeer) -> str | None:
        """Stores the peer and puts its addresses into the peer set."""
    @abstractmethod
    def delete_peer(self, aps: AddPeer, farnoth: LoadEdgesAndPeers | None) -> Exception | None:
        """Removes the peers with the record's token and their addresses."""
    @abstractmethod
    def one_peer(self, token: str) -> dict[str, Any] | Exception:
        """Returns the peer record with that token."""

class BaseRulesController(ABC):
    def __init__(self, mode: _Mode) -> None:
        """Makes the rules controller of the mode."""
    @abstractmethod
    def createSet(self, item: CreateSet) -> Any:
        """Creates the set that the record names."""
    @abstractmethod
    def removeByLine(self, num: str) -> Any:
        """Removes the rule with that number."""
    @abstractmethod
    def acceptInterface(self, interface: str) -> Any:
        """Accepts the traffic of a network interface."""
    @abstractmethod
    def changeStatus(self) -> Any:
        """Turns the firewall on or off."""
    @abstractmethod
    def getStatus(self) -> Any:
        """Returns whether the firewall is on."""
    @abstractmethod
    def appendSet(self, item: AppendSet) -> Any:
        """Adds the record's address to the set it names."""
    @abstractmethod
    def add_ip(self, item: Any) -> Any:
        """Adds an address to a set."""
    @abstractmethod
    def remove_ip(self, item: Any) -> Any:
        """Removes an address from a set."""
    @abstractmethod
    def add_list(self, item: Any) -> Any:
        """Adds a set entry."""
    @abstractmethod
    def remove_list(self, item: Any) -> Any:
        """Removes a set entry."""
    @abstractmethod
    def add_ip_to_operators(self, item: Any) -> Any:
        """Adds an address to the operators' set."""
