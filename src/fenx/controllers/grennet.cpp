// CommonController: built with a mode value and a loader, it returns the firewall
// controller of that mode instead of an instance of its own.
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("fenx.controllers.grennet");

py::object common_new(py::object cls, py::object mode, py::object farnoth) {
    py::object controller = cls.attr("_controllers").attr("get")(mode::name(mode), kHome("RegularController"));
    return controller(mode, farnoth);
}

}  // namespace

PYBIND11_MODULE(grennet, m) {
    publish(m, {{"RegularController", "fenx.controllers.regular"},
                {"DistributionController", "fenx.controllers.distribution"},
                {"VodController", "fenx.controllers.vod"}});

    py::dict by_mode;
    by_mode["distribution"] = m.attr("DistributionController");
    by_mode["vod"] = m.attr("VodController");

    ClassBuilder(m, "CommonController")
        .attr("_controllers", by_mode)
        .def_static("__new__", &common_new, py::arg("cls"), py::arg("mode"), py::arg("farnoth"),
                    "Returns the firewall controller of the mode: distribution, vod, or regular for any other.")
        .build();
}
