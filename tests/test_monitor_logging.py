"""The logging the background monitors set up when they are imported, seen from a fresh
interpreter (pytest has configured logging in its own)."""
import json

import pytest

from helpers import python

PROBE = """
import importlib, json, logging, sys, threading
name, handler = sys.argv[1], sys.argv[2]
if handler == "own-handler":
    logging.getLogger().addHandler(logging.NullHandler())
module = importlib.import_module(name)
root = logging.getLogger()
module.logger.info("probe")
print(json.dumps({
    "level": logging.getLevelName(root.level),
    "handlers": [(type(h).__name__, getattr(h, "stream", None) is sys.stderr) for h in root.handlers],
    "logger": module.logger.name,
    "same": module.logger is logging.getLogger(name),
    "threads": threading.active_count(),
}))
"""


@pytest.mark.parametrize("module", ["services.lidwen", "services.kestrin"])
@pytest.mark.parametrize("handler, level, handlers, stderr", [
    ("none", "INFO", [["StreamHandler", True]], "INFO:{}:probe\n"),
    # basicConfig leaves a root logger that already has a handler alone, level too.
    ("own-handler", "WARNING", [["NullHandler", False]], ""),
])
def test_import_configures_logging_and_starts_no_thread(module, handler, level, handlers, stderr):
    probe = python(PROBE, module, handler, check=True)

    assert json.loads(probe.stdout) == {"level": level, "handlers": handlers, "logger": module, "same": True,
                                        "threads": 1}
    assert probe.stderr == stderr.format(module)
