// RulesController: built with a mode value and any further arguments, it returns the
// rules controller of that mode instead of an instance of its own.
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("fenx.controllers.ostrilane");

py::object rules_new(py::object, py::object mode, py::args args, py::kwargs kwargs) {
    const bool distribution = eq(mode::name(mode), py::str("distribution"));
    py::object controller = kHome(distribution ? "DistributionRulesController" : "RegularRulesController");
    return controller(mode, *args, **kwargs);
}

}  // namespace

PYBIND11_MODULE(ostrilane, m) {
    publish(m, {{"RegularRulesController", "fenx.controllers.regular"},
                {"DistributionRulesController", "fenx.controllers.distribution"}});

    ClassBuilder(m, "RulesController")
        .def_static("__new__", &rules_new, py::arg("cls"), py::arg("mode"),
                    "Returns the rules controller of the mode: distribution, or regular for any other.")
        .build();
}
