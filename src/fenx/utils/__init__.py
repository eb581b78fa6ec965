from fenx.utils.morvane import Utils
from fenx.utils.firewall import FirewallUtils
