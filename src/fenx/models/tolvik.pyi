from __future__ import annotations

from pydantic import BaseModel

class AppendOperators(BaseModel):
    ip: str
