// The rules controllers of the regular and the distribution modes, which the system uses
// only to keep a named set and put addresses into it. Both act on the live sets directly;
// the rest of the rules interface does nothing yet.
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

void init(py::object self, py::object mode, py::args args, py::kwargs kwargs) {
    py::setattr(self, "mode", mode);
    py::setattr(self, "args", args);
    py::setattr(self, "kwargs", kwargs);
}

// Runs one ipset command; a refusal raises with the tool's own words.
void ipset(const py::list& argv) {
    py::object done = import("subprocess").attr("run")(argv, "capture_output"_a = true, "text"_a = true);
    if (!eq(done.attr("returncode"), py::int_(0))) {
        raise(builtin("RuntimeError")(done.attr("stderr").attr("strip")()));
    }
}

// Leaves the set in place, whether it existed or not.
py::object create_set(py::object, py::object item) {
    ipset(list_of("ipset", "create", item.attr("name"), item.attr("typevar"), "-exist"));
    return py::none();
}

// An address that is already a member counts as added.
py::object append_set(py::object, py::object item) {
    ipset(list_of("ipset", "add", item.attr("name"), item.attr("ip"), "-exist"));
    return py::none();
}

py::object nothing(py::object) { return py::none(); }
py::object nothing_with(py::object, py::object) { return py::none(); }

void build(py::module_& m, const char* name) {
    ClassBuilder(m, name, bases(m.attr("BaseRulesController")))
        .def("__init__", &init, py::arg("mode"))
        .def("createSet", &create_set, py::arg("item"))
        .def("removeByLine", &nothing_with, py::arg("num"))
        .def("acceptInterface", &nothing_with, py::arg("interface"))
        .def("changeStatus", &nothing)
        .def("getStatus", &nothing)
        .def("appendSet", &append_set, py::arg("item"))
        .def("add_ip", &nothing_with, py::arg("item"))
        .def("remove_ip", &nothing_with, py::arg("item"))
        .def("add_list", &nothing_with, py::arg("item"))
        .def("remove_list", &nothing_with, py::arg("item"))
        .def("add_ip_to_operators", &nothing_with, py::arg("item"))
        .build();
}

}  // namespace

PYBIND11_MODULE(ipsets, m) {
    m.attr("BaseRulesController") = fenx::lookup("fenx.controllers.velmont", "BaseRulesController");
    build(m, "RegularRulesController");
    build(m, "DistributionRulesController");
}
