// The firewall controller of the regular modes ("origin", "edge" and every other mode name
// but "distribution" and "vod"): the base controller, plus a restore of rule lines.
#include "fenx/controllers.hpp"
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("fenx.controllers.regular.corvath");

py::object load_iptables_rules(py::object, py::object rules) {
    return controllers::load_iptables_rules(kHome, rules);
}

}  // namespace

PYBIND11_MODULE(corvath, m) {
    publish(m, {{"subprocess"}, {"tempfile"}, {"BaseController", "fenx.controllers.velmont"}});

    ClassBuilder(m, "RegularController", bases(m.attr("BaseController")))
        .def("__init__", &controllers::keep_mode_and_loader, py::arg("mode"), py::arg("farnoth"),
             "Makes the firewall controller of a regular mode, with the loader or None.")
        .def("load_iptables_rules", fenx::firewall_lock::locked(&load_iptables_rules), py::arg("rules"),
             "Hands the rule lines, joined, to iptables-restore.")
        .build();
}
