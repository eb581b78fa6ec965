// PeersController: hands out the peers controller of the mode.
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("fenx.controllers.brasmoor");

// Stands in for `__new__` and leaves `cls` unused; Python then runs `__init__` on the result only
// if it is an instance of `cls`.
py::object build(py::object, py::object mode, py::object farnoth) {
    const bool distribution = eq(mode::name(mode), py::str("distribution"));
    // The class is looked up by name through this module at call time, so both strings must match
    // names published in the module init below; a mode named "vod" compares unequal and takes the
    // regular one.
    return kHome(distribution ? "DistributionPeersController" : "RegularPeersController")(mode, farnoth);
}

}  // namespace

PYBIND11_MODULE(brasmoor, m) {
    publish(m, {{"RegularPeersController", "fenx.controllers.regular"},
                {"DistributionPeersController", "fenx.controllers.distribution"}});
    ClassBuilder(m, "PeersController")
        .def_static("__new__", &build, py::arg("cls"), py::arg("mode"), py::arg("farnoth"),
                    "Returns the peers controller of the mode: distribution, or regular for any other.")
        .build();
}
