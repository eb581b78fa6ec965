"""The mode factories and the controller class tree: which class a mode value gets, what
the built controller holds, and the abstract interfaces."""
import re

import pytest

from fenx.controllers import grennet, ostrilane, velmont
from fenx.controllers.distribution import DistributionController, DistributionRulesController
from fenx.controllers.grennet import CommonController
from fenx.controllers.ostrilane import RulesController
from fenx.controllers.regular import RegularController, RegularRulesController
from fenx.controllers.velmont import BaseController, BasePeersController, BaseRulesController
from fenx.controllers.vod import VodController

LOADER = object()


@pytest.mark.parametrize("mode, firewall, rules", [
    (("distribution", "10.0.0.1"), DistributionController, DistributionRulesController),
    ("distribution", DistributionController, DistributionRulesController),
    (("vod", ""), VodController, RegularRulesController),
    ("vod", VodController, RegularRulesController),
    (("origin", "10.0.0.1"), RegularController, RegularRulesController),
    (("edge", "10.0.0.1"), RegularController, RegularRulesController),
    (("", ""), RegularController, RegularRulesController),
    ("", RegularController, RegularRulesController),
    (None, RegularController, RegularRulesController),
    ("Distribution", RegularController, RegularRulesController),
    (("distribution ", "x"), RegularController, RegularRulesController),
    ("di", RegularController, RegularRulesController),
])
def test_factories_choose_by_mode_name_and_hand_the_value_on(mode, firewall, rules):
    built = CommonController(mode=mode, farnoth=LOADER)
    assert type(built) is firewall
    assert built.mode is mode
    loader = built.edge_peer_loader if firewall is DistributionController else built.farnoth
    assert loader is LOADER

    rules_controller = RulesController(mode=mode)
    assert type(rules_controller) is rules
    assert rules_controller.mode is mode


def test_factories_accept_positions_and_build_a_new_controller_each_time():
    mode = ("edge", "10.0.0.1")
    first, second = CommonController(mode, None), CommonController(mode=mode, farnoth=None)
    assert type(first) is type(second) is RegularController
    assert first is not second and first.farnoth is None

    rules = RulesController("distribution", "extra", flag=True)
    assert type(rules) is DistributionRulesController
    assert (rules.mode, rules.args, rules.kwargs) == ("distribution", ("extra",), {"flag": True})
    assert not isinstance(rules, RulesController)


@pytest.mark.parametrize("mode, error", [
    (("distribution",), "not enough values to unpack (expected 2, got 1)"),
    ((), "not enough values to unpack (expected 2, got 0)"),
    (("distribution", "10.0.0.1", "x"), "too many values to unpack (expected 2)"),
])
def test_a_tuple_must_be_a_pair(mode, error):
    for factory in (lambda: CommonController(mode, None), lambda: RulesController(mode)):
        with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
            factory()


def test_a_list_is_not_taken_apart():
    with pytest.raises(TypeError, match="unhashable"):
        CommonController(["distribution", "10.0.0.1"], None)
    assert type(RulesController(["distribution", "10.0.0.1"])) is RegularRulesController


def test_the_mapping_holds_distribution_and_vod():
    assert list(CommonController._controllers.items()) == [
        ("distribution", DistributionController), ("vod", VodController)]


class Recorder:
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


def test_the_classes_are_read_when_the_factory_runs(monkeypatch):
    mode = ("x", "10.0.0.1")
    monkeypatch.setattr(CommonController, "_controllers", {"x": Recorder})
    built = CommonController(mode=mode, farnoth=LOADER)
    assert type(built) is Recorder and (built.args, built.kwargs) == ((mode, LOADER), {})

    class Narrow(CommonController):
        _controllers = {}
    assert type(Narrow(("distribution", ""), None)) is RegularController

    monkeypatch.setattr(grennet, "RegularController", Recorder)
    assert type(CommonController("origin", None)) is Recorder
    monkeypatch.setattr(ostrilane, "DistributionRulesController", Recorder)
    monkeypatch.setattr(ostrilane, "RegularRulesController", None)
    built = RulesController("distribution", 1, flag=2)
    assert type(built) is Recorder and (built.args, built.kwargs) == (("distribution", 1), {"flag": 2})


def test_controller_classes_derive_across_modules():
    assert issubclass(RegularController, BaseController)
    assert issubclass(DistributionController, BaseController)
    assert issubclass(VodController, RegularController)
    assert issubclass(RegularRulesController, BaseRulesController)
    assert issubclass(DistributionRulesController, BaseRulesController)
    assert BaseController.__module__ == "fenx.controllers.velmont"
    assert RegularController.__module__ == "fenx.controllers.regular.corvath"
    assert DistributionController.__module__ == "fenx.controllers.distribution.prenwick"
    assert isinstance(BaseController(("origin", ""), None), BaseController)


def test_documentation_texts():
    documented = {
        "add": "Adiciona regra customizada (apenas na memória).",
        "save": "Salva regras separadas (default.rules e user.rules)\n"
                "e concatena tudo em iptables.rules para retrocompatibilidade.",
        "load": "Carrega regras SEMPRE a partir do template atual + customizações.",
    }
    assert velmont.__doc__ is None
    for cls in (BaseController, BasePeersController, BaseRulesController, RegularController,
                DistributionController, CommonController, RulesController):
        assert cls.__doc__ is None
        for name in vars(cls):
            operation = getattr(cls, name)
            if name in ("__class__", "__subclasshook__") or not callable(operation):
                continue
            if cls in (BaseController, BasePeersController, BaseRulesController):
                expected = documented.get(name) if cls is BaseController else None
                assert operation.__doc__ == expected, (cls.__name__, name)
            else:
                # The mode controllers' and factories' own one-line texts on their public
                # operations, none on their steps, never a generated signature.
                doc = operation.__doc__
                if name.startswith("_") and name not in ("__init__", "__new__"):
                    assert doc is None, (cls.__name__, name)
                else:
                    assert doc and "\n" not in doc and not doc.startswith(name), (cls.__name__, name)
    assert RegularController.load.__doc__ == documented["load"]


PEERS_OPERATIONS = {"get_peers", "add_peer_method", "delete_peer", "one_peer"}
RULES_OPERATIONS = {"createSet", "removeByLine", "acceptInterface", "changeStatus", "getStatus",
                    "appendSet", "add_ip", "remove_ip", "add_list", "remove_list",
                    "add_ip_to_operators"}


@pytest.mark.parametrize("interface, operations, arguments", [
    (BasePeersController, PEERS_OPERATIONS, ("origin", None)),
    (BaseRulesController, RULES_OPERATIONS, ("origin",)),
])
def test_interfaces_are_abstract(interface, operations, arguments):
    assert interface.__abstractmethods__ == frozenset(operations)
    assert BaseController.__abstractmethods__ == frozenset()
    with pytest.raises(TypeError, match="abstract"):
        interface(*arguments)

    def override(name):
        def operation(self, *args):
            # The interface's own version does nothing and returns None.
            return getattr(interface, name)(self, *args)
        return operation

    missing_one = sorted(operations)[1:]
    incomplete = type("Incomplete", (interface,), {name: override(name) for name in missing_one})
    with pytest.raises(TypeError, match="abstract"):
        incomplete(*arguments)

    complete = type("Complete", (interface,), {name: override(name) for name in operations})
    instance = complete(*arguments)
    assert instance.mode == "origin"
    if interface is BasePeersController:
        assert instance.farnoth is None
        assert instance.delete_peer(object(), None) is None
        assert instance.one_peer("token") is None
    else:
        assert instance.createSet(object()) is None
        assert instance.changeStatus() is None
