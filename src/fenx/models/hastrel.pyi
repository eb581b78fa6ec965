from __future__ import annotations

from pydantic import BaseModel

class AddPeer(BaseModel):
    oid: str | None = None
    name: str | None = None
    ips: list[str] | None = None
    host: str | None = None
    port: str | None = None
    peering: str | None = None
    token: str | None = None
    networkProtocol: str | None = None
