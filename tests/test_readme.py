"""The README, held to the code: its host example runs as written after exactly the set-up
it gives, on a fresh appliance with a real nginx, and its module table is what imports."""
import importlib
import importlib.machinery
import json
import os
import re
import shutil
import stat
from pathlib import Path

import pytest

import loopback
from helpers import EDGES, FIXED_DIRS, IPSET_JSON, LOCATIONS, PEERS, UPSTREAMS, input_rules, members, python, run

README = Path(__file__).resolve().parent.parent / "README.md"
LOG_DIR = Path("/var/log/fenx-net-firewall")


def section(title):
    """The text under the heading `title` (any level), up to the next heading of the same
    level or above. Lines inside fenced blocks are never headings (a shell comment is not)."""
    found, level, body, fence = False, 0, [], False
    for line in README.read_text().splitlines():
        heading = None if fence else re.fullmatch(r"(#+) (.*)", line)
        if line.lstrip().startswith("```"):
            fence = not fence
        if heading and found and len(heading.group(1)) <= level:
            break
        if found:
            body.append(line)
        elif heading and heading.group(2) == title:
            found, level = True, len(heading.group(1))
    assert found, f"README has no heading {title!r}"
    return "\n".join(body)


def fenced(text, language):
    """The fenced blocks of `language` in `text`, their indentation taken off."""
    blocks = re.findall(r"^( *)```" + language + r"\n(.*?)^\1```$", text, re.MULTILINE | re.DOTALL)
    return ["\n".join(line[len(indent):] for line in block.splitlines()) + "\n" for indent, block in blocks]


def include_lines(config):
    return sorted(line.strip() for line in config.splitlines() if line.strip().startswith("include "))


@pytest.fixture
def fresh_appliance():
    """Nothing at the fixed paths the set-up creates: the fixtures make the fixed
    directories before every test, a fresh appliance has none of them."""
    for path in FIXED_DIRS + (LOG_DIR,):
        shutil.rmtree(path, ignore_errors=True)
    yield
    shutil.rmtree(LOG_DIR, ignore_errors=True)


def test_the_host_example_runs_after_the_set_up_the_readme_gives(nginx, fresh_appliance):
    setup = section("Before the first call")
    [shell] = fenced(setup, "sh")
    [nginx_config] = fenced(setup, "nginx")
    [example] = fenced(section("The calls"), "python")
    # The nginx that the example reloads includes the snippet directories as the README says.
    assert include_lines(nginx_config) == include_lines(loopback.CONFIG)

    done = run("bash", "-e", "-c", shell, check=False)
    assert done.returncode == 0, done.stderr
    done = python(example)
    assert done.returncode == 0, done.stderr

    rules = input_rules()
    assert rules[0] == "-P INPUT DROP"
    assert ("-A INPUT -s 198.51.100.7/32 -p tcp -m tcp --dport 9090 -m comment --comment fenx-user -j ACCEPT"
            in rules)
    assert "203.0.113.5" in members("peers")
    assert members("edges") == ["198.51.100.20"]
    [edges_entry] = [entry for entry in json.loads(IPSET_JSON.read_text())["list"] if entry["name"] == "edges"]
    assert edges_entry["values"] == ["198.51.100.20"]
    assert (UPSTREAMS / "upstream-198.51.100.20.conf").is_file()
    assert (LOCATIONS / "sp01.conf").is_file()
    assert [edge["name"] for edge in json.loads(EDGES.read_text())] == ["sp01"]
    assert [peer["host"] for peer in json.loads(PEERS.read_text())] == ["cdn.partner.example"]
    assert stat.S_IMODE(os.stat(PEERS).st_mode) == 0o600


# ---------------------------------------------------------------------------------------
# The module table

def table_rows():
    """(module, classes, {package: names re-exported, or None for all the row's classes})."""
    rows = []
    for line in section("Modules").splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        module = cells[0].strip("`")
        # Only the backticked names count: "(stand-in)" and the like are words for the reader.
        classes = re.findall(r"`(\w+)`", re.sub(r"\([^)]*\)", "", cells[1]))
        exports = {package: re.findall(r"`(\w+)`", names) if names else None
                   for package, names in re.findall(r"`([\w.]+)`(?:\s*\(([^)]*)\))?", cells[2])}
        rows.append((module, classes, exports))
    return rows


def extension_modules():
    """The dotted names of every extension module of the two packages, as imported."""
    found = set()
    for package in ("fenx", "services"):
        for directory in importlib.import_module(package).__path__:
            for path in Path(directory).rglob("*"):
                suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if path.name.endswith(s)), None)
                if suffix:
                    relative = path.relative_to(directory).with_name(path.name[:-len(suffix)])
                    found.add(".".join((package,) + relative.parts))
    return found


def test_the_module_table_lists_every_extension_module():
    assert sorted(module for module, _, _ in table_rows()) == sorted(extension_modules())


@pytest.mark.parametrize("module, classes, exports", [pytest.param(*row, id=row[0]) for row in table_rows()])
def test_a_table_row_is_what_its_module_defines_and_its_packages_export(module, classes, exports):
    imported = importlib.import_module(module)
    defined = sorted(name for name, value in vars(imported).items()
                     if isinstance(value, type) and value.__module__ == module and not name.startswith("_"))
    assert defined == sorted(classes)
    for package, names in exports.items():
        for name in names or classes:
            assert getattr(importlib.import_module(package), name) is getattr(imported, name), (package, name)


# ---------------------------------------------------------------------------------------
# Sentences a test can hold to the code

REPO = README.parent


def test_the_set_up_starts_no_nginx_and_its_nginx_lines_are_a_fragment():
    setup = section("Before the first call")
    [shell] = fenced(setup, "sh")
    [nginx_config] = fenced(setup, "nginx")
    assert not re.search(r"^\s*nginx\b", shell, re.MULTILINE)
    assert "events" not in nginx_config


def test_the_files_the_system_writes_are_those_the_readme_names(nginx, fresh_appliance):
    """After the set-up and the host example, every file under the system's places is one the
    set-up block made or one "Files the system writes" names."""
    setup = section("Before the first call")
    [shell] = fenced(setup, "sh")
    [example] = fenced(section("The calls"), "python")
    places = [Path("/usr/local/etc"), Path("/etc/fenx-net-firewall"), UPSTREAMS, LOCATIONS, LOG_DIR,
              Path("/run/fenx-net-firewall.lock")]

    def files():
        found = set()
        for place in places:
            if place.is_file():
                found.add(str(place))
            elif place.is_dir():
                found.update(str(path) for path in place.rglob("*") if path.is_file())
        return found

    assert run("bash", "-e", "-c", shell, check=False).returncode == 0
    made_by_the_set_up = files()
    assert python(example).returncode == 0
    written = files() - made_by_the_set_up
    # The named files, their placeholders (<address>, <name>, ...) standing for any name.
    named = [re.escape(path).replace(r"\<", "<").replace(r"\>", ">")
             for path in re.findall(r"`(/[^`]+)`", section("Files the system writes"))]
    patterns = [re.compile(re.sub(r"<[^>]+>", "[^/]+", path) + "$") for path in named]
    assert written and all(any(p.match(path) for p in patterns) for path in written), written


# The operations that carry no documentation text, as the README names them.
BARE = {"BaseController": {"__init__", "reset", "clear", "getTables", "one"},
        "BasePeersController": None, "BaseRulesController": None}


def test_every_operation_carries_a_documentation_text_but_those_the_readme_names():
    from fenx.controllers import velmont

    text = " ".join(section("Using it from a host service").split())
    assert ("`BaseController`'s constructor, `reset`, `clear`, `getTables` and `one`, and the operations of "
            "the abstract bases `BasePeersController` and `BaseRulesController`") in text
    bare = set()
    for module in extension_modules():
        imported = importlib.import_module(module)
        for name, cls in vars(imported).items():
            if not isinstance(cls, type) or cls.__module__ != module:
                continue
            for op, raw in vars(cls).items():
                function = getattr(raw, "__func__", raw)
                if (op.startswith("_") and op != "__init__") or not callable(function):
                    continue
                if not (function.__doc__ or "").strip():
                    bare.add((module, name, op))
    expected = {("fenx.controllers.velmont", cls, op) for cls, ops in BARE.items()
                for op in (ops or {name for name in vars(getattr(velmont, cls))
                                   if not name.startswith("_") or name == "__init__"})}
    assert bare == expected


def test_the_settings_are_what_the_readme_says():
    import fenx

    text = " ".join(section("What the host must know").split())
    assert f"`fenx.LOCK_WAIT_S` seconds ({fenx.LOCK_WAIT_S:g} by default" in text
    assert f"`fenx.TOOL_TIMEOUT_S` seconds ({fenx.TOOL_TIMEOUT_S:g} by default)" in text


def test_every_path_of_the_layout_is_there():
    layout = section("Layout")
    paths = re.findall(r"^    (\S+)", layout, re.MULTILINE)
    assert ".ci/run" in paths and "src/core/" in paths
    for path in paths:
        for one in path.split(","):
            if one:
                assert list(REPO.glob(one.rstrip("/"))), path
    for named in re.findall(r"\b(\w+\.cpp)\b", layout):
        assert list(REPO.glob(f"src/core/{named}")), named
