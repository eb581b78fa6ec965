from fenx.controllers.distribution.prenwick import DistributionController
from fenx.controllers.distribution.dolvern import DistributionPeersController


# The rules controller belongs to the host platform (fenx.controllers.ipsets is a stand-in):
# imported at first use, as FirewallUtils in fenx.utils, so the host's module can take its place.
def __getattr__(name):
    if name != "DistributionRulesController":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from fenx.controllers.ipsets import DistributionRulesController

    globals()[name] = DistributionRulesController
    return DistributionRulesController
