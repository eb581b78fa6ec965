"""Every operation of every class shows its parameters to inspect.signature and help() as the
module really takes them, and keeps its documentation text as it was written.

The operations are found by walking the packages, so a module added later is covered too,
and read as the modules made them, without the session's result recorder.
"""
import importlib
import inspect
import pkgutil
import pydoc
import types

import pytest

import fenx
import services
from fenx.controllers.ostrilane import RulesController
from fenx.controllers.velmont import BaseController, BasePeersController
from fenx.utils import FirewallUtils
from fenx.utils.morvane import SSHEncoder, Utils
from result_types import RECORDER


def _modules():
    for package in (fenx, services):
        yield package
        for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
            yield importlib.import_module(info.name)


def _operations():
    """(qualified name, the entry of the class namespace, what the class gives for the name,
    the C++ function behind it) for every operation a module defines on its own classes."""
    found = []
    for module in _modules():
        for cls in vars(module).values():
            if not isinstance(cls, type) or cls.__module__ != module.__name__:
                continue
            for name, raw in RECORDER.namespace(cls).items():
                # staticmethod, classmethod, instancemethod and the abstract marker all hold
                # the function as __func__.
                function = raw
                while hasattr(function, "__func__"):
                    function = function.__func__
                if isinstance(function, types.BuiltinFunctionType) and function.__module__ == module.__name__:
                    found.append((f"{module.__name__}.{cls.__qualname__}.{name}", raw,
                                  RECORDER.original(cls, name), function))
    return found


OPERATIONS = _operations()


def _split_top_level(text):
    parts, depth, quote, start = [], 0, None, 0
    for i, c in enumerate(text):
        if quote:
            quote = None if c == quote and text[i - 1] != "\\" else quote
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    rest = text[start:].strip()
    return parts + [rest] if rest else parts


def _taken(function):
    """The parameters as pybind11's dispatcher takes them, [(name, repr of default or None)],
    read from its refusal of an argument no operation has: the call never reaches the body."""
    with pytest.raises(TypeError) as refused:
        function(__fenx_no_such_argument__=None)
    message = str(refused.value)
    assert "incompatible function arguments" in message, message
    line = message.splitlines()[1].strip()
    assert line.startswith("1. (")
    inside = line[len("1. ("):line.rindex(") -> ")]
    taken = []
    for part in _split_top_level(inside):
        if part in ("*", "/"):
            continue
        head, _, default = part.partition(" = ")
        taken.append((head.split(":")[0].strip(), default or None))
    return taken


def _shown(signature):
    params = list(signature.parameters.values())
    stars = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [(stars.get(p.kind, "") + p.name, None if p.default is p.empty else repr(p.default)) for p in params]


def _would_run(signature):
    """An operation that takes **kwargs and needs no argument would accept the probe of
    `_taken` and run."""
    kinds = [p.kind for p in signature.parameters.values() if p.default is p.empty]
    return inspect.Parameter.VAR_KEYWORD in kinds and not set(kinds) - {
        inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD}


def test_every_operation_shows_the_parameters_it_takes():
    wrong = []
    for name, raw, got, function in OPERATIONS:
        try:
            signature = inspect.signature(got)
        except (ValueError, TypeError) as e:
            wrong.append((name, f"no signature: {e}"))
            continue
        if _would_run(signature):
            continue
        # A class operation read on its class is bound: its signature no longer shows `cls`.
        shown = _shown(signature)
        taken = _taken(function)
        if isinstance(raw, classmethod):
            taken = taken[1:]
        if shown != taken:
            wrong.append((name, shown, taken))
    assert wrong == []


def test_documentation_texts_hold_nothing_of_the_signature():
    for name, _, got, function in OPERATIONS:
        assert function.__text_signature__ is not None, name
        doc = got.__doc__
        assert doc is None or ("\n--\n\n" not in doc and not doc.startswith(function.__name__ + "(")), name
        assert doc == function.__doc__, name


def test_the_walk_reaches_each_kind_of_operation():
    names = {name for name, *_ in OPERATIONS}
    assert {"fenx.utils.morvane.Utils.add_rule", "fenx.utils.morvane.SSHEncoder.default",
            "fenx.controllers.velmont.BaseController.__init__",
            "fenx.controllers.velmont.BasePeersController.delete_peer",
            "fenx.controllers.ostrilane.RulesController.__new__"} <= names


@pytest.mark.parametrize("operation, shown", [
    (Utils.add_rule, "(target, protocol, iin, src, srcport, iout, dst, dstport)"),
    (FirewallUtils.add_rule, "(item, is_user_rule=True)"),
    (Utils.checkmode, "()"),
    (SSHEncoder.default, "(self, obj)"),
    (BaseController.__init__, "(self, mode, farnoth)"),
    (BaseController.add, "(self, item)"),
    (BaseController.getTables, "(self, /)"),
    (BaseController(("origin", ""), None).add, "(item)"),
    (BasePeersController.delete_peer, "(self, aps, farnoth)"),
    (RulesController.__new__, "(cls, mode, *args, **kwargs)"),
])
def test_signatures_as_a_reader_sees_them(operation, shown):
    assert str(inspect.signature(operation)) == shown


def test_help_shows_the_parameters_then_the_text():
    lines = pydoc.render_doc(BaseController.add, renderer=pydoc.plaintext).splitlines()
    heading = next(i for i, line in enumerate(lines) if line.startswith("add("))
    assert lines[heading].startswith("add(self, item)")
    assert lines[heading + 1].strip() == "Adiciona regra customizada (apenas na memória)."


def _namespace_kind(raw):
    return "static" if isinstance(raw, staticmethod) else "class" if isinstance(raw, classmethod) else "instance"


def test_the_result_recorder_leaves_what_a_reader_sees():
    """The session's result recorder (result_types.py) stands in for the operations: each
    keeps its kind, parameters and text, read on the class and in help()."""
    assert RECORDER.originals
    for (cls, name), raw in RECORDER.originals.items():
        shown, original = getattr(cls, name), RECORDER.original(cls, name)
        assert shown is not original, name
        assert _namespace_kind(vars(cls)[name]) == _namespace_kind(raw), name
        assert inspect.signature(shown) == inspect.signature(original), name
        assert shown.__doc__ == original.__doc__, name
        rendered = pydoc.render_doc(shown, renderer=pydoc.plaintext)
        assert f"{original.__name__}{inspect.signature(original)}" in rendered, name
        assert all(line in rendered for line in (original.__doc__ or "").splitlines()[:1]), name
