from fenx.controllers.distribution.dolvern import DistributionPeersController
from fenx.controllers.distribution.prenwick import DistributionController

# The host's class below is not listed: a star import would load it, and the host's own module
# may star-import this package while that module is itself loading.
__all__ = ["DistributionController", "DistributionPeersController"]


# The rules controller belongs to the host platform (fenx.controllers.ipsets is a stand-in):
# imported at first use, as FirewallUtils in fenx.utils, so the host's module can take its place.
def __getattr__(name):
    if name != "DistributionRulesController":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from fenx.controllers.ipsets import DistributionRulesController

    globals()[name] = DistributionRulesController
    return DistributionRulesController
