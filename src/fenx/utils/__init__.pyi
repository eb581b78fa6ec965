from fenx.utils.firewall import FirewallUtils as FirewallUtils
from fenx.utils.morvane import Utils as Utils
