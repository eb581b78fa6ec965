"""The typed surface the host's type checker reads: a stub beside every module of the
package, holding the same classes, operations, parameters, defaults and documentation
texts as the module itself, and types that a host's calls check against under mypy --strict.

The stubs are found beside the modules that were imported, so the test reads the ones
that ship (the staged tree or the installed package), not the source tree.
"""
import ast
import importlib
import inspect
import os
import pkgutil
import pydoc
import subprocess
import sys
import typing
from pathlib import Path

import pytest

import fenx
import services

# Not resolved: the staged tree links its package files to the sources.
ROOT = Path(fenx.__file__).absolute().parent.parent
HOST_FILE = Path(__file__).resolve().parent / "host" / "host_example.py"
# Names a class namespace holds that are not part of what it declares.
NAMESPACE = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__annotations__",
             "__abstractmethods__", "_abc_impl"}


def _extension_modules():
    for package in (fenx, services):
        for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
            module = importlib.import_module(info.name)
            if not module.__file__.endswith(".py"):
                yield module


EXTENSIONS = list(_extension_modules())


def _stub(module):
    path = Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    assert path.is_file(), f"{module.__name__}: no stub at {path}"
    return ast.parse(path.read_text(), str(path))


def _own_classes(module):
    return {name: value for name, value in vars(module).items()
            if isinstance(value, type) and value.__module__ == module.__name__}


def _is_record(cls):
    return any(base.__module__.startswith("pydantic") for base in cls.__mro__[1:])


def _text(node):
    return ast.unparse(node).replace("builtins.", "") if node is not None else None


def _runtime_field_type(field):
    """A record field's declared type as the stub spells it: list[str], str | None."""
    def spell(tp):
        origin = typing.get_origin(tp)
        if origin is typing.Union:
            return " | ".join(spell(arg) for arg in typing.get_args(tp))
        if origin is not None:
            return f"{origin.__name__}[{', '.join(spell(arg) for arg in typing.get_args(tp))}]"
        return "None" if tp is type(None) else tp.__name__
    text = spell(field.outer_type_)
    return text + " | None" if field.allow_none and not text.endswith("| None") else text


def _operations(cls):
    return {name: raw for name, raw in vars(cls).items()
            if name not in NAMESPACE and (callable(raw) or isinstance(raw, (staticmethod, classmethod)))}


def _kind(raw):
    if isinstance(raw, staticmethod):
        return "static"
    if isinstance(raw, classmethod):
        return "class"
    return "abstract" if getattr(raw, "__isabstractmethod__", False) else "instance"


def _stub_kind(node):
    names = {_text(d) for d in node.decorator_list}
    if node.name == "__new__" or "staticmethod" in names:
        return "static"
    if "classmethod" in names:
        return "class"
    return "abstract" if "abstractmethod" in names else "instance"


def _stub_parameters(node):
    """[(name, kind, default)] of a stub's operation, defaults evaluated, in order."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    found = [(a.arg, "positional", None if d is None else ast.literal_eval(d))
             for a, d in zip(positional, defaults)]
    if args.vararg:
        found.append((args.vararg.arg, "*", None))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        found.append((a.arg, "keyword", None if d is None else ast.literal_eval(d)))
    if args.kwarg:
        found.append((args.kwarg.arg, "**", None))
    return found


def _runtime_parameters(cls, name, raw):
    """Read as the stub declares them: a class operation bound to its class (no `cls`)."""
    kinds = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**",
             inspect.Parameter.KEYWORD_ONLY: "keyword"}
    function = getattr(cls, name) if isinstance(raw, classmethod) else raw
    function = function.__func__ if isinstance(function, staticmethod) else function
    return [(p.name, kinds.get(p.kind, "positional"), None if p.default is p.empty else p.default)
            for p in inspect.signature(function).parameters.values()]


def _runtime_doc(raw):
    function = raw.__func__ if isinstance(raw, (staticmethod, classmethod)) else raw
    return function.__doc__


def _differences(module):
    """What the stub of `module` says differently from the module, one line each."""
    tree = _stub(module)
    wrong = []
    stub_classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    runtime = _own_classes(module)
    if list(stub_classes) != list(runtime):
        wrong.append(f"classes: stub {list(stub_classes)}, module {list(runtime)}")
    for name in stub_classes.keys() & runtime.keys():
        cls, node = runtime[name], stub_classes[name]
        where = f"{module.__name__}.{name}"
        bases = [_text(b) for b in node.bases]
        if [b.__name__ for b in cls.__bases__] != [b.rpartition(".")[2] for b in bases] and bases != []:
            wrong.append(f"{where}: bases {bases} in the stub, "
                         f"{[b.__name__ for b in cls.__bases__]} in the module")
        if not bases and cls.__bases__ != (object,):
            wrong.append(f"{where}: no bases in the stub, {[b.__name__ for b in cls.__bases__]} in the module")
        if ast.get_docstring(node, clean=False) != cls.__dict__.get("__doc__"):
            wrong.append(f"{where}: class text differs")
        attributes = [(n.target.id, n) for n in node.body if isinstance(n, ast.AnnAssign)]
        functions = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        if _is_record(cls):
            fields = cls.__fields__
            shown = [(n, _text(a.annotation), a.value is not None) for n, a in attributes]
            held = [(n, _runtime_field_type(f), not f.required) for n, f in fields.items()]
            if shown != held:
                wrong.append(f"{where}: fields {shown} in the stub, {held} in the module")
            if functions:
                wrong.append(f"{where}: a record declares no operations, the stub has {list(functions)}")
            continue
        values = {n: v for n, v in vars(cls).items() if n not in NAMESPACE and n not in _operations(cls)}
        if [n for n, _ in attributes] != list(values):
            wrong.append(f"{where}: class attributes {[n for n, _ in attributes]} in the stub, "
                         f"{list(values)} in the module")
        for attribute, annotation in attributes:
            declared = {"str": str, "int": int}.get(_text(annotation.annotation))
            if attribute in values and declared is not None and type(values[attribute]) is not declared:
                wrong.append(f"{where}.{attribute}: declared {declared.__name__}, holds {values[attribute]!r}")
        operations = _operations(cls)
        if list(functions) != list(operations):
            wrong.append(f"{where}: operations {list(functions)} in the stub, {list(operations)} in the module")
        for op in functions.keys() & operations.keys():
            fn, raw = functions[op], operations[op]
            if _stub_kind(fn) != _kind(raw):
                wrong.append(f"{where}.{op}: {_stub_kind(fn)} in the stub, {_kind(raw)} in the module")
            stub_params, runtime_params = _stub_parameters(fn), _runtime_parameters(cls, op, raw)
            if _kind(raw) == "class":
                stub_params = stub_params[1:]
            if stub_params != runtime_params:
                wrong.append(f"{where}.{op}: parameters {stub_params} in the stub, {runtime_params} in the module")
            if ast.get_docstring(fn, clean=False) != _runtime_doc(raw):
                wrong.append(f"{where}.{op}: text {ast.get_docstring(fn, clean=False)!r} in the stub, "
                             f"{_runtime_doc(raw)!r} in the module")
            typed = fn.args.args[1 if _kind(raw) != "static" or op == "__new__" else 0:]
            if any(a.annotation is None for a in typed) or fn.returns is None:
                wrong.append(f"{where}.{op}: a parameter or the result has no declared type")
    return wrong


@pytest.mark.parametrize("module", EXTENSIONS, ids=lambda m: m.__name__)
def test_the_stub_says_what_the_module_holds(module):
    wrong = _differences(module)
    assert not wrong, "the stub and the module part:\n" + "\n".join(wrong)


# The firewall controller base carries texts on add, save and load only, and the two
# interfaces none at all: those texts are fixed as they are.
UNDOCUMENTED = {"BaseController": {"__init__", "reset", "clear", "getTables", "one"},
                "BasePeersController": None, "BaseRulesController": None}


def _fixed_without_text(cls, op):
    names = UNDOCUMENTED.get(cls.__name__, set()) if cls.__module__ == "fenx.controllers.velmont" else set()
    return names is None or op in names


def _public_operations():
    """(qualified name, class, name, namespace entry) of every public operation, constructors included."""
    for module in EXTENSIONS:
        for name, cls in _own_classes(module).items():
            for op, raw in _operations(cls).items():
                if (not op.startswith("_") or op in ("__init__", "__new__")) and not _fixed_without_text(cls, op):
                    yield f"{module.__name__}.{name}.{op}", cls, op, raw


def test_every_public_operation_has_its_text():
    missing = [where for where, _, _, raw in _public_operations() if not _runtime_doc(raw)]
    assert not missing, "no documentation text:\n" + "\n".join(missing)


def test_help_shows_every_text():
    hidden = [where for where, cls, op, raw in _public_operations()
              if _runtime_doc(raw).splitlines()[0]
              not in pydoc.render_doc(getattr(cls, op), renderer=pydoc.plaintext)]
    assert not hidden, "help() shows no text:\n" + "\n".join(hidden)


def test_the_package_marks_itself_typed():
    for package in (fenx, services):
        assert Path(package.__file__).with_name("py.typed").is_file(), package.__name__


def _mypy(path, tmp_path):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    # An installed package is found through the interpreter's site-packages; a staged tree
    # is named to mypy as a search path (mypy refuses site-packages there).
    if "site-packages" not in ROOT.parts:
        env["MYPYPATH"] = str(ROOT)
    mypy = Path(sys.executable).with_name("mypy")
    return subprocess.run([str(mypy), "--strict", "--no-error-summary", "--python-executable", sys.executable,
                           "--cache-dir", str(tmp_path / "cache"), str(path)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, check=False)


def test_the_host_calls_check_under_mypy_strict(tmp_path):
    done = _mypy(HOST_FILE, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("call, complaint", [
    ("listed: list[int] = firewall.getTables()", "Incompatible types in assignment"),
    ("firewall.one(7)", 'Argument 1 to "one"'),
    ("Utils.add_rule('ACCEPT', 'tcp')", 'Missing positional arguments'),
    ("text: str = EdgeRepository(mode).find_by_id('a1b2c3d4')", "Incompatible types in assignment"),
    ("AddEdge(name=7)", 'Argument "name" to "AddEdge"'),
])
def test_the_checker_refuses_a_call_the_types_do_not_take(tmp_path, call, complaint):
    host = tmp_path / "host_wrong.py"
    host.write_text(HOST_FILE.read_text() + "\n" + call + "\n")
    done = _mypy(host, tmp_path)
    assert done.returncode == 1 and complaint in done.stdout, done.stdout + done.stderr
