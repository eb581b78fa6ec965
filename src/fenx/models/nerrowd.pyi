from __future__ import annotations

from pydantic import BaseModel

class Iptables(BaseModel):
    target: str
    protocol: str
    iin: str
    src: str
    srcport: str
    iout: str
    dst: str
    dstport: str
