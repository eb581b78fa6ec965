// The firewall controller of the regular modes ("origin", "edge" and every other mode name
// but "distribution" and "vod"): the base controller, plus a restore of rule lines.
#include "fenx/controllers.hpp"
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

void init(py::object self, py::object mode, py::object farnoth) {
    py::setattr(self, "mode", mode);
    py::setattr(self, "farnoth", farnoth);
}

py::object load_iptables_rules(py::object, py::object rules) {
    controllers::restore_rules(rules);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(corvath, m) {
    m.attr("subprocess") = import("subprocess");
    m.attr("tempfile") = import("tempfile");
    m.attr("BaseController") = lookup("fenx.controllers.velmont", "BaseController");

    ClassBuilder(m, "RegularController", bases(m.attr("BaseController")))
        .def("__init__", &init, py::arg("mode"), py::arg("farnoth"))
        .def("load_iptables_rules", &load_iptables_rules, py::arg("rules"))
        .build();
}
