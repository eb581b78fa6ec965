// The firewall controller of a vod appliance: for now the regular controller as it is.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(vod, m) {
    using namespace fenx;
    publish(m, {{"RegularController", "fenx.controllers.regular"}});
    ClassBuilder(m, "VodController", bases(m.attr("RegularController"))).build();
}
