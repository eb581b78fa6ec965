// The firewall controller of a vod appliance: for now the regular controller as it is.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(vod, m) {
    using namespace fenx;
    ClassBuilder(m, "VodController", bases(lookup("fenx.controllers.regular", "RegularController"))).build();
}
