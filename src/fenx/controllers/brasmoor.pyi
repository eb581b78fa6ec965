from __future__ import annotations

from fenx.controllers.regular.sarquin import RegularPeersController
from fenx.utils.farnoth import LoadEdgesAndPeers

_Mode = tuple[str, str] | str

class PeersController:
    def __new__(cls, mode: _Mode, farnoth: LoadEdgesAndPeers | None) -> RegularPeersController:  # type: ignore[misc]
        """Returns the peers controller of the mode: distribution, or regular for any other."""
