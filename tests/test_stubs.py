"""The typed surface the host's type checker reads: a stub beside every module of the
package, holding the same classes, operations, parameters, defaults and documentation
texts as the module itself, result types that hold every result the suite's calls got, and
types that a host's calls check against under mypy --strict.

The stubs are found beside the modules that were imported, so the test reads the ones
that ship (the staged tree or the installed package), not the source tree. The class
namespaces are read as the modules made them, without the session's result recorder.
"""
import ast
import inspect
import os
import pydoc
import subprocess
import sys
import typing
from pathlib import Path

import pytest

import fenx
import services
from fenx.controllers.regular.corvath import RegularController
from fenx.controllers.regular.sarquin import RegularPeersController
from fenx.controllers.talisk import EdgeRepository
from fenx.controllers.velmont import BasePeersController
from result_types import (
    FULL_RUN,
    RECORDER,
    UnknownForm,
    declared,
    extension_modules,
    fits,
    is_public,
    is_record,
    own_classes,
    shape,
    spell,
    stub_names,
)
from services.lidwen import FetchClientAddresses

# Not resolved: the staged tree links its package files to the sources.
ROOT = Path(fenx.__file__).absolute().parent.parent
HOST_FILE = Path(__file__).resolve().parent / "host" / "host_example.py"
# Names a class namespace holds that are not part of what it declares.
NAMESPACE = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__annotations__",
             "__abstractmethods__", "_abc_impl"}


EXTENSIONS = list(extension_modules())


def _stub(module):
    path = Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    assert path.is_file(), f"{module.__name__}: no stub at {path}"
    return ast.parse(path.read_text(), str(path))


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
    return {name: raw for name, raw in RECORDER.namespace(cls).items()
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
    function = RECORDER.original(cls, name) if isinstance(raw, classmethod) else raw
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
    runtime = own_classes(module)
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
        if is_record(cls):
            fields = cls.__fields__
            shown = [(n, _text(a.annotation), a.value is not None) for n, a in attributes]
            held = [(n, _runtime_field_type(f), not f.required) for n, f in fields.items()]
            if shown != held:
                wrong.append(f"{where}: fields {shown} in the stub, {held} in the module")
            if functions:
                wrong.append(f"{where}: a record declares no operations, the stub has {list(functions)}")
            continue
        values = {n: v for n, v in RECORDER.namespace(cls).items()
                  if n not in NAMESPACE and n not in _operations(cls)}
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
        for name, cls in own_classes(module).items():
            for op, raw in _operations(cls).items():
                if is_public(op) and not _fixed_without_text(cls, op):
                    yield f"{module.__name__}.{name}.{op}", cls, op, raw


def test_every_public_operation_has_its_text():
    missing = [where for where, _, _, raw in _public_operations() if not _runtime_doc(raw)]
    assert not missing, "no documentation text:\n" + "\n".join(missing)


def test_help_shows_every_text():
    hidden = [where for where, cls, op, raw in _public_operations()
              if _runtime_doc(raw).splitlines()[0]
              not in pydoc.render_doc(RECORDER.original(cls, op), renderer=pydoc.plaintext)]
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
    # A reader that returns whatever JSON the file holds still declares its records' type.
    ("text: str = EdgeRepository(mode).all()", "Incompatible types in assignment"),
    ("AddEdge(name=7)", 'Argument "name" to "AddEdge"'),
])
def test_the_checker_refuses_a_call_the_types_do_not_take(tmp_path, call, complaint):
    host = tmp_path / "host_wrong.py"
    host.write_text(HOST_FILE.read_text() + "\n" + call + "\n")
    done = _mypy(host, tmp_path)
    assert done.returncode == 1 and complaint in done.stdout, done.stdout + done.stderr


# ---------------------------------------------------------------------------------------
# Result types against the results the suite's calls got

# The public operations that no call in the test process reaches (one run only in fresh
# interpreters, say), each with the reason; a full run reports every other operation that
# no test called, and an entry here that a test did call. Empty while every one is called.
NEVER_CALLED_HERE: dict[str, str] = {}


def _declarations():
    """{(class, operation): (where, annotation text, declared type or UnknownForm)} for every
    public operation that the stubs of the package's own classes declare."""
    found = {}
    for module in EXTENSIONS:
        tree = _stub(module)
        names = stub_names(tree, module)
        classes = own_classes(module)
        for node in tree.body:
            if not isinstance(node, ast.ClassDef) or node.name not in classes:
                continue
            for fn in node.body:
                if isinstance(fn, ast.FunctionDef) and is_public(fn.name) and fn.returns is not None:
                    try:
                        form = declared(fn.returns, names)
                    except UnknownForm as e:
                        form = e
                    found[(classes[node.name], fn.name)] = (f"{module.__name__}.{node.name}.{fn.name}",
                                                            _text(fn.returns), form)
    return found


def _contracts(declarations, cls, op):
    """What a result of `op` on `cls` must be: the stub's own declaration, and that of every
    base class that declares the operation too (a host holding the base reads that one);
    constructors answer to their own stub only."""
    return [declarations[(klass, op)] for klass in cls.__mro__
            if (klass, op) in declarations and (klass is cls or op not in ("__init__", "__new__"))]


def _result_faults(declarations, results, operations):
    """One line per result shape that a declaration of its operation does not take."""
    wrong = []
    for where, shapes in sorted(results.items()):
        for declared_where, text, form in _contracts(declarations, *operations[where]):
            for found in sorted(shapes, key=spell):
                if not isinstance(form, UnknownForm) and not fits(form, found):
                    wrong.append(f"{where} returned {spell(found)}; {declared_where} declares {text}")
    return wrong


@pytest.mark.after_all
def test_every_result_is_of_the_type_its_stub_declares(request):
    declarations = _declarations()
    wrong = [f"{where}: {form}" for where, _, form in declarations.values() if isinstance(form, UnknownForm)]
    wrong += _result_faults(declarations, RECORDER.results, RECORDER.wrapped)
    if request.config.stash.get(FULL_RUN, False):
        wrong += [f"{where}: no test called it" for where in RECORDER.wrapped
                  if where not in RECORDER.results and where not in NEVER_CALLED_HERE]
        wrong += [f"{where}: listed as never called, but a test called it" for where in NEVER_CALLED_HERE
                  if where in RECORDER.results or where not in RECORDER.wrapped]
    assert not wrong, "the stubs' result types and the suite's calls part:\n" + "\n".join(wrong)


# The names a stub of the controllers would import for its annotations.
CHECKER_NAMES = stub_names(ast.parse("from typing import Any\n"
                                     "from fenx.controllers.velmont import BaseController\n"), None)


@pytest.mark.parametrize("annotation, result, holds", [
    # A list of addresses, as get_lastip returns it, and the error object delete_peer returns.
    ("int", ["203.0.113.9"], False),
    ("list[str]", ["203.0.113.9"], True),
    ("list[str]", ["203.0.113.9", None], False),
    ("None", FileNotFoundError(2, "No such file or directory"), False),
    ("Exception | None", FileNotFoundError(2, "No such file or directory"), True),
    ("Exception | None", None, True),
    ("Exception | None", "No such file or directory", False),
    ("str | None", None, True),
    ("str", None, False),
    ("bytes", "", False),
    # As mypy has it: a bool is an int, an int is no bool.
    ("int", True, True),
    ("bool", 1, False),
    ("tuple[str, str]", ("origin", "10.9.9.9"), True),
    ("tuple[str, str]", ("origin", 10), False),
    ("tuple[str, str]", ("origin",), False),
    ("tuple[str, str]", ["origin", "10.9.9.9"], False),
    ("tuple[str, int] | None", ("10.0.0.1", 22), True),
    ("list[dict[str, Any]]", [{"id": "0a1b2c3d", "port": 9099}, {}], True),
    ("list[dict[str, str]]", [{"num": "1", "src": None}], False),
    ("dict[str, Any]", {1: "x"}, False),
    ("dict[str, Any] | Exception", {}, True),
    ("list[str]", [], True),
    # Instances of the package's classes, made without running their constructors.
    ("BaseController", object.__new__(RegularController), True),
    ("BaseController", object.__new__(EdgeRepository), False),
    ("Any", object(), True),
    ("object", b"", True),
    # A test's own fake, handed through by an operation, tells nothing of the stub.
    ("BaseController", type("Fake", (), {})(), True),
])
def test_the_result_check_tells_a_declared_type_from_a_result(annotation, result, holds):
    assert fits(declared(annotation, CHECKER_NAMES), shape(result)) is holds


@pytest.mark.parametrize("annotation", [
    "Optional[str]", "List[str]", "typing.Any", "list", "dict[str]", "tuple[str, ...]", "set[str]",
    "Callable[[], None]", "Literal['success']", "'str'", "Unknown", "type[BaseController]",
])
def test_the_result_check_refuses_a_form_it_does_not_know(annotation):
    with pytest.raises(UnknownForm):
        declared(annotation, CHECKER_NAMES)


def test_a_stub_with_a_wrong_result_type_fails_the_check():
    stub = ast.parse("class FetchClientAddresses:\n    def get_lastip(self) -> int: ...\n"
                     "class BasePeersController:\n    def delete_peer(self) -> Exception | None: ...\n"
                     "class RegularPeersController:\n    def delete_peer(self) -> None: ...\n")
    names = stub_names(stub, None)
    classes = (FetchClientAddresses, BasePeersController, RegularPeersController)
    declarations = {(cls, fn.name): (f"{cls.__name__}.{fn.name}", _text(fn.returns), declared(fn.returns, names))
                    for node, cls in zip(stub.body, classes) for fn in node.body}
    operations = {"get_lastip": (FetchClientAddresses, "get_lastip"),
                  "delete_peer": (RegularPeersController, "delete_peer")}
    results = {"get_lastip": {shape(["203.0.113.9"])},
               "delete_peer": {shape(None), shape(FileNotFoundError(2, "No such file or directory"))}}
    assert _result_faults(declarations, results, operations) == [
        "delete_peer returned FileNotFoundError; RegularPeersController.delete_peer declares None",
        "get_lastip returned list[str]; FetchClientAddresses.get_lastip declares int",
    ]
    # What the base class declares holds for its subclasses' results too.
    results["delete_peer"] = {shape("done")}
    assert _result_faults(declarations, results, operations) == [
        "delete_peer returned str; RegularPeersController.delete_peer declares None",
        "delete_peer returned str; BasePeersController.delete_peer declares Exception | None",
        "get_lastip returned list[str]; FetchClientAddresses.get_lastip declares int",
    ]
