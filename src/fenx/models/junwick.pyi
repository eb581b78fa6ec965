from __future__ import annotations

from pydantic import BaseModel

class AddEdge(BaseModel):
    id: str | None = None
    group: str | None = None
    description: str | None = None
    label: str | None = None
    host: str | None = None
    port: str | None = None
    name: str | None = None
