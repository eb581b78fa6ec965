"""What the operations really return, held against the result types their stubs declare.

For the whole test session every public operation of the package's own classes runs through
a thin recorder (installed by a session fixture of conftest.py) that notes the shape of each
result: its type, and for a list, a dict or a tuple the shapes of what it holds. The stub test
(tests/test_stubs.py) then reads each stub's result annotation with the small checker below
and compares it with every shape the suite's own calls produced, so a stub that declares a
type an operation does not return fails a test instead of misleading a host's type checker.

The recorder changes nothing the other tests see: the class attribute it puts in place has
the kind of the one it replaces (a staticmethod stays one), carries the original's name and
text and shows its parameters through `__wrapped__`; a test that patches an operation gets
its fake; the originals stay at hand for the tests that read the class namespaces themselves.
"""
import ast
import builtins
import functools
import importlib
import pkgutil
import sys
import threading
import types
import typing
from pathlib import Path

import pytest

import fenx
import services

# ---------------------------------------------------------------------------------------
# The package's classes and operations


def extension_modules():
    """Every extension module of the two packages, in walk order (the package files are
    Python and hold no classes of their own)."""
    for package in (fenx, services):
        for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
            module = importlib.import_module(info.name)
            if not module.__file__.endswith(".py"):
                yield module


def own_classes(module):
    """The classes a module defines itself, by name, in definition order."""
    return {name: value for name, value in vars(module).items()
            if isinstance(value, type) and value.__module__ == module.__name__}


def is_record(cls):
    """A pydantic model: its fields are pydantic's, it has no operations of ours."""
    return any(base.__module__.startswith("pydantic") for base in cls.__mro__[1:])


def is_public(name):
    """An operation a host may call: no leading underscore, or a constructor."""
    return not name.startswith("_") or name in ("__init__", "__new__")


def _function(raw):
    """The function behind a namespace entry: staticmethod, classmethod, instancemethod and
    the abstract marker all hold it as __func__."""
    while hasattr(raw, "__func__"):
        raw = raw.__func__
    return raw


def _is_ours(raw, module):
    """A C++ operation of the module, not something a class merely holds (a logger, a table)."""
    function = _function(raw)
    return isinstance(function, types.BuiltinFunctionType) and function.__module__ == module.__name__


# ---------------------------------------------------------------------------------------
# Shapes of results


TESTS = Path(__file__).resolve().parent


@functools.cache
def _type_shape(cls):
    # An object of a class that a test made is that test's fake, handed through (a factory
    # given a fake table returns its fake class): it tells nothing of the stub.
    source = getattr(sys.modules.get(cls.__module__), "__file__", None)
    if source is not None and Path(source).resolve().is_relative_to(TESTS):
        return ("fake", f"{cls.__module__}.{cls.__qualname__}")
    return ("type", tuple(f"{c.__module__}.{c.__qualname__}" for c in cls.__mro__))


def shape(value, depth=0):
    """A hashable description of a value, as far as a result type can tell it: None, the
    type (with its bases, for class names and exceptions), and for a list, a dict or a tuple
    the shapes it holds; an object of a test's own class is a fake. Nesting deeper than any
    result of ours is cut off ("deep"), which only Any and object take."""
    if value is None:
        return ("None",)
    if depth > 8:
        return ("deep",)
    if isinstance(value, list):
        return ("list", frozenset(shape(item, depth + 1) for item in value))
    if isinstance(value, dict):
        return ("dict", frozenset(shape(key, depth + 1) for key in value),
                frozenset(shape(item, depth + 1) for item in value.values()))
    if isinstance(value, tuple):
        return ("tuple", tuple(shape(item, depth + 1) for item in value))
    return _type_shape(type(value))


def spell(value_shape):
    """A shape written the way an annotation would say it: list[str], dict[str, int | None]."""
    kind = value_shape[0]
    if kind in ("None", "deep"):
        return kind
    if kind in ("type", "fake"):
        name = value_shape[1][0] if kind == "type" else value_shape[1]
        return name.removeprefix("builtins.")

    def union(shapes):
        return " | ".join(sorted(spell(s) for s in shapes))
    if kind in ("list", "dict") and not value_shape[1]:
        return f"{kind} (empty)"
    if kind == "list":
        return f"list[{union(value_shape[1])}]"
    if kind == "dict":
        return f"dict[{union(value_shape[1])}, {union(value_shape[2])}]"
    return f"tuple[{', '.join(spell(s) for s in value_shape[1])}]"


# ---------------------------------------------------------------------------------------
# Declared result types


class UnknownForm(ValueError):
    """An annotation the checker cannot read: refused, so that no stub slips past it."""


def stub_names(tree, module):
    """The names a stub's annotations can use for classes: what it imports by name, and the
    classes it declares itself (the runtime classes of `module`)."""
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.level == 0:
            source = importlib.import_module(node.module)
            for alias in node.names:
                names[alias.asname or alias.name] = getattr(source, alias.name)
        elif isinstance(node, ast.ClassDef) and module is not None:
            names[node.name] = getattr(module, node.name)
    return names


_CONTAINERS = {"list": 1, "dict": 2, "tuple": None}


def declared(annotation, names):
    """The result type an annotation (an ast node or its text) declares, as a small tree:
    ("any",), ("None",), ("class", qualified name), ("union", members), ("list", item),
    ("dict", key, value), ("tuple", items). The forms are those the stubs use: None, Any,
    object, builtin and imported classes, X | Y, list[X], dict[K, V] and tuple[A, B];
    anything else raises UnknownForm."""
    node = ast.parse(annotation, mode="eval").body if isinstance(annotation, str) else annotation
    text = ast.unparse(node)
    if isinstance(node, ast.Constant) and node.value is None:
        return ("None",)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return ("union", (declared(node.left, names), declared(node.right, names)))
    if isinstance(node, ast.Name):
        found = names.get(node.id, getattr(builtins, node.id, None))
        if found is typing.Any or found is object:
            return ("any",)
        if node.id in _CONTAINERS:
            raise UnknownForm(f"{text}: a container without its item types")
        if isinstance(found, type):
            return ("class", f"{found.__module__}.{found.__qualname__}")
        raise UnknownForm(f"{text}: not a class the stub imports or declares")
    if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id in _CONTAINERS:
        container = node.value.id
        items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        if any(isinstance(item, ast.Constant) and item.value is Ellipsis for item in items):
            raise UnknownForm(f"{text}: a tuple of any length")
        if _CONTAINERS[container] not in (None, len(items)):
            raise UnknownForm(f"{text}: {container} takes {_CONTAINERS[container]} item type(s)")
        inner = tuple(declared(item, names) for item in items)
        return ("tuple", inner) if container == "tuple" else (container, *inner)
    raise UnknownForm(f"{text}: an annotation form the result check does not know")


def fits(declared_type, value_shape):
    """Whether a result of that shape is of the declared type; a test's fake passes."""
    kind = declared_type[0]
    if kind == "any" or value_shape[0] == "fake":
        return True
    if kind == "union":
        return any(fits(member, value_shape) for member in declared_type[1])
    if kind == "None":
        return value_shape == ("None",)
    if kind == "class":
        return value_shape[0] == "type" and declared_type[1] in value_shape[1]
    if value_shape[0] != kind:
        return False
    if kind == "list":
        return all(fits(declared_type[1], item) for item in value_shape[1])
    if kind == "dict":
        return all(fits(declared_type[1], key) for key in value_shape[1]) and \
            all(fits(declared_type[2], item) for item in value_shape[2])
    items = declared_type[1]
    return len(items) == len(value_shape[1]) and all(fits(d, s) for d, s in zip(items, value_shape[1]))


# ---------------------------------------------------------------------------------------
# The recorder


class Recorder:
    """Puts a recording wrapper in place of every public operation of the package's own
    classes (records have none of ours) and notes the shape of each result by operation,
    "module.Class.operation", on whatever thread it runs. Abstract operations are left as
    they are: what an interface declares is checked against its implementations' results."""

    def __init__(self):
        self.results = {}
        self.originals = {}
        self.wrapped = {}
        self._lock = threading.Lock()

    def install(self, modules):
        for module in modules:
            for cls in own_classes(module).values():
                if is_record(cls):
                    continue
                for name, raw in list(vars(cls).items()):
                    abstract = getattr(raw, "__isabstractmethod__", False)
                    if is_public(name) and _is_ours(raw, module) and not abstract:
                        where = f"{module.__name__}.{cls.__name__}.{name}"
                        self.originals[(cls, name)] = raw
                        self.wrapped[where] = (cls, name)
                        setattr(cls, name, self._wrap(where, raw))

    def uninstall(self):
        for (cls, name), raw in self.originals.items():
            setattr(cls, name, raw)
        self.originals.clear()
        self.wrapped.clear()

    def _wrap(self, where, raw):
        function = _function(raw)

        def recording(*args, **kwargs):
            result = function(*args, **kwargs)
            found = shape(result)
            with self._lock:
                self.results.setdefault(where, set()).add(found)
            return result

        # Name, text and, through __wrapped__, the parameters, as inspect and help() read them.
        functools.update_wrapper(recording, function)
        if isinstance(raw, staticmethod):
            return staticmethod(recording)
        if isinstance(raw, classmethod):
            return classmethod(recording)
        return recording

    def namespace(self, cls):
        """vars(cls) as the module made it: the originals in place of the wrappers."""
        return {name: self.originals.get((cls, name), raw) for name, raw in vars(cls).items()}

    def original(self, cls, name):
        """getattr(cls, name) as it was before the wrapper went in."""
        owner = next(klass for klass in cls.__mro__ if name in vars(klass))
        raw = self.originals.get((owner, name), vars(owner)[name])
        return raw.__get__(None, cls) if hasattr(raw, "__get__") else raw


# The one recorder of the session; conftest.py installs it and the tests read it.
RECORDER = Recorder()

# Whether the session runs the whole suite, set by conftest.py once collection is done: only
# then is an operation that no test called worth reporting.
FULL_RUN = pytest.StashKey[bool]()
