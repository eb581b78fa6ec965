from __future__ import annotations

from typing import Any

from fenx.controllers.velmont import BaseRulesController
from fenx.models.wistral import AppendSet
from fenx.models.zembrin import CreateSet

_Mode = tuple[str, str] | str

class RegularRulesController(BaseRulesController):
    def __init__(self, mode: _Mode, *args: Any, **kwargs: Any) -> None:
        """Makes the stand-in rules controller of the mode, keeping the further arguments."""
    def createSet(self, item: CreateSet) -> None:
        """Creates the set that the record names, of its type, when missing."""
    def removeByLine(self, num: str) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def acceptInterface(self, interface: str) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def changeStatus(self) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def getStatus(self) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def appendSet(self, item: AppendSet) -> None:
        """Adds the record's address to the set it names."""
    def add_ip(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def remove_ip(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def add_list(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def remove_list(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def add_ip_to_operators(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""

class DistributionRulesController(BaseRulesController):
    def __init__(self, mode: _Mode, *args: Any, **kwargs: Any) -> None:
        """Makes the stand-in rules controller of the mode, keeping the further arguments."""
    def createSet(self, item: CreateSet) -> None:
        """Creates the set that the record names, of its type, when missing."""
    def removeByLine(self, num: str) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def acceptInterface(self, interface: str) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def changeStatus(self) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def getStatus(self) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def appendSet(self, item: AppendSet) -> None:
        """Adds the record's address to the set it names."""
    def add_ip(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def remove_ip(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def add_list(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def remove_list(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
    def add_ip_to_operators(self, item: Any) -> None:
        """Does nothing here: the host's own rules controller implements it."""
