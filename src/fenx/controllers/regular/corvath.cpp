// The firewall controller of the regular modes ("origin", "edge" and every other mode name
// but "distribution" and "vod"): the base controller, plus a restore of rule lines.
#include "fenx/controllers.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("fenx.controllers.regular.corvath");

py::object load_iptables_rules(py::object, py::object rules) {
    return controllers::load_iptables_rules(kHome, rules);
}

}  // namespace

PYBIND11_MODULE(corvath, m) {
    m.attr("subprocess") = import("subprocess");
    m.attr("tempfile") = import("tempfile");
    m.attr("BaseController") = lookup("fenx.controllers.velmont", "BaseController");

    ClassBuilder(m, "RegularController", bases(m.attr("BaseController")))
        .def("__init__", &controllers::keep_mode_and_loader, py::arg("mode"), py::arg("farnoth"),
             "Makes the firewall controller of a regular mode, with the loader or None.")
        .def("load_iptables_rules", fenx::firewall_lock::locked(&load_iptables_rules), py::arg("rules"),
             "Hands the rule lines, joined, to iptables-restore.")
        .build();
}
