from __future__ import annotations

import builtins

from pydantic import BaseModel

class SSH(BaseModel):
    dstport: int
    target: str
    protocol: str

class ListModel(BaseModel):
    name: str
    type: str
    values: builtins.list[str]
    ssh: builtins.list[SSH]

class Ipset(BaseModel):
    list: builtins.list[ListModel]
