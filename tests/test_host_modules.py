"""The host's own FirewallUtils, rules controllers and VodController take the place of the
stand-ins at their dotted names, as in a wheel built with FENX_STANDINS=OFF.

Each case runs in a fresh interpreter in which the stand-ins cannot be imported, as if the
wheel lacked them; the host's modules are put into sys.modules, and they import from fenx
while they load, as the host's real modules do. (tools/check_wheel.py checks a wheel built
without the stand-ins, with the host's modules installed into the package directories.)
"""
import json
import textwrap

from helpers import python

ABSENT = textwrap.dedent("""
    import importlib.abc, json, sys, types

    STANDINS = ("fenx.utils.firewall", "fenx.controllers.ipsets", "fenx.controllers.vod")

    class Absent(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name in STANDINS:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, Absent())

    def host_module(name, source):
        module = types.ModuleType(name)
        exec(source, module.__dict__)
        sys.modules[name] = module
        return module
""")

HOST = ABSENT + textwrap.dedent('''
    firewall = host_module("fenx.utils.firewall", """
    from fenx.utils import Utils

    class FirewallUtils:
        rules = []

        @staticmethod
        def add_rule(item, is_user_rule=True):
            FirewallUtils.rules.append((item.target, is_user_rule))
            return True, "ok"
    """)
    ipsets = host_module("fenx.controllers.ipsets", """
    from fenx.controllers.velmont import BaseRulesController

    operations = dict.fromkeys(BaseRulesController.__abstractmethods__, lambda self, *args: None)
    operations["__module__"] = __name__
    RegularRulesController = type("RegularRulesController", (BaseRulesController,), operations)
    DistributionRulesController = type("DistributionRulesController", (BaseRulesController,), operations)
    """)
    vod = host_module("fenx.controllers.vod", """
    from fenx.controllers.regular import RegularController

    class VodController(RegularController):
        pass
    """)

    from fenx.controllers.grennet import CommonController
    from fenx.controllers.ostrilane import RulesController
    from fenx.controllers.regular import RegularRulesController
    from fenx.controllers.distribution import DistributionRulesController
    from fenx.models.nerrowd import Iptables
    from fenx.utils import FirewallUtils

    controller = CommonController(("vod", ""), None)
    rule = Iptables(target="ACCEPT", protocol="tcp", iin="", src="", srcport="", iout="", dst="", dstport="")
    print(json.dumps({
        "FirewallUtils": FirewallUtils is firewall.FirewallUtils,
        "RegularRulesController": RegularRulesController is ipsets.RegularRulesController,
        "DistributionRulesController": DistributionRulesController is ipsets.DistributionRulesController,
        "vod controller": type(controller) is vod.VodController,
        "rules controllers": [type(RulesController(mode)).__name__
                              for mode in (("origin", ""), ("distribution", ""))],
        "add": controller.add(rule),
        "host rules": firewall.FirewallUtils.rules,
    }))
''')


def test_the_host_modules_take_the_stand_ins_places():
    done = python(HOST)

    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "FirewallUtils": True,
        "RegularRulesController": True,
        "DistributionRulesController": True,
        "vod controller": True,
        "rules controllers": ["RegularRulesController", "DistributionRulesController"],
        "add": "success",
        "host rules": [["ACCEPT", True]],
    }


def test_without_them_the_records_and_utils_import_and_the_controllers_name_what_is_missing():
    done = python(ABSENT + textwrap.dedent("""
        from fenx.models.pellidor import SSH
        from fenx.utils import Utils
        try:
            import fenx.controllers.grennet
        except ImportError as e:
            # A failing extension module's initialisation raises its own ImportError from
            # the cause.
            while e.__cause__ is not None:
                e = e.__cause__
            print(type(e).__name__, e.name)
    """))

    assert done.returncode == 0, done.stderr
    assert done.stdout == "ModuleNotFoundError fenx.utils.firewall\n"
