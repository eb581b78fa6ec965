// The rules controllers of the regular and the distribution modes, which the system uses
// only to keep a named set and put addresses into it. Both act on the live sets directly;
// the rest of the rules interface does nothing yet.
#include "fenx/controllers.hpp"
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;
using firewall_lock::locked;

constexpr Module kHome("fenx.controllers.ipsets");

void init(py::object self, py::object mode, py::args args, py::kwargs kwargs) {
    py::setattr(self, "mode", mode);
    py::setattr(self, "args", args);
    py::setattr(self, "kwargs", kwargs);
}

// How this controller runs ipset: output captured, a refusal read from the result.
constexpr ipset::Manner kCaptured{process::Output::kCaptured, false};

// A refusal raises with the tool's own words.
void refused_raises(const process::Completed& done) {
    if (!done.ok()) raise(PyExc_RuntimeError, done.err_text().attr("strip")());
}

// Leaves the set in place, whether it existed or not.
py::object create_set(py::object, py::object item) {
    refused_raises(ipset::create(kHome, item.attr("name"), {item.attr("typevar"), "-exist"}, kCaptured));
    return py::none();
}

// An address that is already a member counts as added.
py::object append_set(py::object, py::object item) {
    refused_raises(ipset::add(kHome, ipset::Add::kAdd, item.attr("name"), item.attr("ip"), {"-exist"}, kCaptured));
    return py::none();
}

constexpr const char* kDoesNothing = "Does nothing here: the host's own rules controller implements it.";

void build(py::module_& m, const char* name) {
    ClassBuilder rules(m, name, bases(m.attr("BaseRulesController")));
    rules.def("__init__", &init, py::arg("mode"),
              "Makes the stand-in rules controller of the mode, keeping the further arguments.");
    for (const controllers::RulesOperation& operation : controllers::kRulesOperations) {
        const std::string op(operation.name);
        if (op == "createSet") {
            rules.def(operation.name, locked(&create_set), py::arg(operation.argument),
                      "Creates the set that the record names, of its type, when missing.");
        } else if (op == "appendSet") {
            rules.def(operation.name, locked(&append_set), py::arg(operation.argument),
                      "Adds the record's address to the set it names.");
        } else if (operation.argument == nullptr) {
            rules.def(operation.name, &controllers::nothing, kDoesNothing);
        } else {
            rules.def(operation.name, &controllers::nothing_with, py::arg(operation.argument), kDoesNothing);
        }
    }
    rules.build();
}

}  // namespace

PYBIND11_MODULE(ipsets, m) {
    fenx::publish(m, {{"subprocess"}, {"BaseRulesController", "fenx.controllers.velmont"}});
    build(m, "RegularRulesController");
    build(m, "DistributionRulesController");
}
