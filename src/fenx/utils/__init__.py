from fenx.utils.morvane import Utils
