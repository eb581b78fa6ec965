from fenx.utils.morvane import Utils

# The host's class below is not listed: a star import would load it, and the host's own module
# may star-import this package while that module is itself loading.
__all__ = ["Utils"]


# FirewallUtils belongs to the host platform; fenx.utils.firewall is a stand-in that a wheel
# built with FENX_STANDINS=OFF leaves out. It is imported at first use rather than here, so
# that the host's own module at that dotted name may import from this package while it
# loads, and may be installed into this directory or put in sys.modules before that use.
def __getattr__(name):
    if name != "FirewallUtils":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from fenx.utils.firewall import FirewallUtils

    globals()[name] = FirewallUtils
    return FirewallUtils
