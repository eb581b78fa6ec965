from __future__ import annotations

from fenx.controllers.velmont import BaseController
from fenx.utils.farnoth import LoadEdgesAndPeers

_Mode = tuple[str, str] | str

class CommonController:
    _controllers: dict[str, type[BaseController]]
    def __new__(cls, mode: _Mode, farnoth: LoadEdgesAndPeers | None) -> BaseController:  # type: ignore[misc]
        """Returns the firewall controller of the mode: distribution, vod, or regular for any other."""
