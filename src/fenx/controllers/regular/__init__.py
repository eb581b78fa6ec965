from fenx.controllers.regular.corvath import RegularController
from fenx.controllers.ipsets import RegularRulesController
from fenx.controllers.regular.sarquin import RegularPeersController
