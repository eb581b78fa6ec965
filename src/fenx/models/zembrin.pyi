from __future__ import annotations

from pydantic import BaseModel

class CreateSet(BaseModel):
    name: str
    typevar: str
