from __future__ import annotations

from pydantic import BaseModel

class AppendSet(BaseModel):
    name: str
    ip: str
