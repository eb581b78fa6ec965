// The health-check batch: EdgeDoctor rewrites the nginx snippets of every edge of the mode's
// edges file and then tests and reloads nginx once; EdgeDoctorManager is the snippet manager
// of the batch, which writes and removes without reloading and without syncing the snippet
// directories (the batch syncs each once, at its end). The snippet formats are those
// of edge management (fenx/snippets.hpp); this module reaches no other part of the system
// than Utils.
#include "fenx/edges.hpp"
#include "fenx/fenx.hpp"
#include "fenx/snippets.hpp"

namespace {

using namespace fenx;

constexpr Module kHome{"services.ombrel"};

// ---------------------------------------------------------------------------------------
// EdgeDoctor

void init(py::object self, py::object mode) {
    self.attr("mode") = mode;
    self.attr("path") = kHome("Utils").attr("get_edge_file_path")(mode);
}

py::object get_all(py::object self) { return edges::read_logged(kHome, self.attr("path")); }

py::object update_doctor_location(py::object self) {
    py::object manager = kHome("EdgeDoctorManager");
    py::object path = self.attr("path");
    for (py::handle record : self.attr("get_all")()) {
        py::object name = record["name"];
        py::object host = record["host"];
        manager.attr("remove_edge")(name, host, path);
        manager.attr("add_edge")(name, host);
    }
    // The manager writes each snippet atomically but leaves the directories unsynced: one
    // sync of each directory makes the whole batch durable, in place of one per snippet.
    snippets::sync_directories(kHome, manager);
    manager.attr("reload_nginx")();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(ombrel, m) {
    publish(m, {{"json"}, {"logging"}, {"os"}, {"subprocess"}, {"Utils", "fenx.utils.morvane"}});
    publish_file_modules(m);

    snippets::build_manager(m, "EdgeDoctorManager", "[Doctor-Monitor]", kHome, snippets::kBatch);

    ClassBuilder(m, "EdgeDoctor")
        .def("__init__", &init, py::arg("mode"), "Makes the health-check batch of the mode's edges file.")
        .def("get_all", &get_all, "Returns the records of the edges file; an empty list on any error.")
        .def("update_doctor_location", firewall_lock::locked(&update_doctor_location),
             "Rewrites the health-check snippets of every edge and reloads nginx once.")
        .build();
}
