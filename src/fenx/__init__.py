# The package of the packet filter manager, and its settings.
#
# The settings are read each time they are used, so that a host may change them at run time
# (for instance `fenx.LOCK_WAIT_S = 5`).

# How long, in seconds, a change waits for the firewall lock before it gives up, changing
# nothing, with a TimeoutError that names the lock file and its holder (0: no wait at all).
LOCK_WAIT_S: float = 60.0

# How long, in seconds, a firewall tool (iptables, ipset, their save and restore tools) may run
# before it is killed; its command then fails as a failing exit status would.
TOOL_TIMEOUT_S: float = 30.0

__all__ = ["LOCK_WAIT_S", "TOOL_TIMEOUT_S"]
