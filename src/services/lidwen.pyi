from __future__ import annotations

import logging
from typing import Any

CENTRAL: str
logger: logging.Logger

class FetchClientAddresses:
    def __init__(self) -> None:
        """Makes the client fetcher with the distribution peers controller; starts nothing."""
    def start_thread(self) -> None:
        """Starts the three-hourly fetcher thread."""
    def logging_update(self, date: str, response: Any) -> None:
        """Writes the fetch log with the date and the response."""
    def get_lastip(self) -> list[str]:
        """Fetches the clients' current addresses from the central monitoring service."""
    def run(self) -> None:
        """The fetcher thread's body: a fetch at once, then one every three hours until stopped."""
    def stop(self) -> None:
        """Asks the fetcher thread to stop."""
