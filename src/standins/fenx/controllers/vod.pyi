from __future__ import annotations

from fenx.controllers.regular.corvath import RegularController

class VodController(RegularController): ...
