from __future__ import annotations

from pydantic import BaseModel

class AppendIp(BaseModel):
    name: str
    ips: list[str]
