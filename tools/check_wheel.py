"""Checks a wheel built without the stand-ins (./dev check-wheel builds it).

It must hold every module that CMakeLists.txt declares except the three stand-ins, and none
of those; and once the host's own modules are installed at the stand-ins' dotted names, the
package must import and hand out the host's classes.

    python tools/check_wheel.py WHEEL
"""
import re
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STANDINS = {"fenx/utils/firewall", "fenx/controllers/ipsets", "fenx/controllers/vod"}

HOST_MODULES = {
    "fenx/utils/firewall.py": """
        from fenx.utils import Utils

        class FirewallUtils:
            host = True
    """,
    "fenx/controllers/ipsets.py": """
        from fenx.controllers.velmont import BaseRulesController

        operations = dict.fromkeys(BaseRulesController.__abstractmethods__, lambda self, *args: None)
        operations["__module__"] = __name__
        RegularRulesController = type("RegularRulesController", (BaseRulesController,), operations)
        DistributionRulesController = type("DistributionRulesController", (BaseRulesController,), operations)
    """,
    "fenx/controllers/vod.py": """
        from fenx.controllers.regular import RegularController

        class VodController(RegularController):
            host = True
    """,
}

USE = """
    import fenx
    from fenx.controllers.grennet import CommonController
    from fenx.controllers.ostrilane import RulesController
    from fenx.utils import FirewallUtils

    assert fenx.__file__.startswith(sys.argv[1]), fenx.__file__
    assert FirewallUtils.host
    assert CommonController(("vod", ""), None).host
    assert type(RulesController(("distribution", ""))).__module__ == "fenx.controllers.ipsets"
    print("the host's modules take the stand-ins' places")
"""


def declared_modules():
    text = (ROOT / "CMakeLists.txt").read_text()
    declarations = re.findall(r"^\s*fenx_add_module\((\w+) (\S+?)[\s)]", text, re.MULTILINE)
    return {f"{directory}/{name}" for name, directory in declarations}


def main(wheel):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    names = set(zipfile.ZipFile(wheel).namelist())
    built = {name[:-len(suffix)] for name in names if name.endswith(suffix)}
    declared = declared_modules()
    assert STANDINS <= declared, "the stand-ins are no longer declared in CMakeLists.txt"
    assert built == declared - STANDINS, (sorted(built ^ (declared - STANDINS)))
    print(f"{wheel}: {len(built)} modules, none of the stand-ins")
    # A stub beside every module that ships, none where the host's own module will stand.
    stubs = {name[:-len(".pyi")] for name in names if name.endswith(".pyi") and not name.endswith("__init__.pyi")}
    assert stubs == built, sorted(stubs ^ built)
    assert {"fenx/py.typed", "services/py.typed"} <= names, "the packages are not marked typed"

    with tempfile.TemporaryDirectory() as tree:
        zipfile.ZipFile(wheel).extractall(tree)
        for path, source in HOST_MODULES.items():
            Path(tree, path).write_text(textwrap.dedent(source))
        subprocess.run([sys.executable, "-c", "import sys\n" + textwrap.dedent(USE), tree], check=True,
                       env={"PYTHONPATH": tree, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})


if __name__ == "__main__":
    main(sys.argv[1])
