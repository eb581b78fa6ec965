from __future__ import annotations

from typing import Any

from fenx.controllers.velmont import BaseRulesController

_Mode = tuple[str, str] | str

class RulesController:
    def __new__(cls, mode: _Mode, *args: Any, **kwargs: Any) -> BaseRulesController:  # type: ignore[misc]
        """Returns the rules controller of the mode: distribution, or regular for any other."""
