// Edge management: the edges file (EdgeRepository), the nginx health-check snippets of each
// edge with nginx's test and reload (EdgeNginxManager), and the edge operations of the host
// API (EdgesController). The repository and the operations live in talisk_repository.cpp
// and talisk_edges.cpp; the classes are registered here, in declaration order.
#include "talisk.hpp"

#include "fenx/snippets.hpp"

// Binds the free functions of fenx::talisk as methods of Python classes, which then reach one
// another through Python attributes and not by direct C++ calls. Operations that change the edges
// file, the set or the rules are wrapped in `locked`; plain lookups are bound bare. Locked
// operations nest: `update` calls `delete_edge` and `add_edge_method`, which call the repository's
// own locked writers, so the firewall lock must admit a holder that takes it again.
PYBIND11_MODULE(talisk, m) {
    using namespace fenx;
    using firewall_lock::locked;
    // `kHome("...")` looks these names up when an operation runs, so a dropped entry still
    // compiles and fails only at that call: `refuse` needs HTTPException and HTTPStatus,
    // `new_edge_id` needs uuid, `controller_init` needs CommonController.
    publish(m, {{"HTTPStatus", "http"},
                {"json"},
                {"logging"},
                {"os"},
                {"subprocess"},
                {"uuid"},
                {"HTTPException", "fastapi"},
                {"Utils", "fenx.utils"},
                {"CommonController", "fenx.controllers.grennet"},
                {"AddEdge", "fenx.models.junwick"}});
    publish_file_modules(m);

    // `_migrated_paths` is one set on the class, shared by its instances and filled in place by
    // `repository_init`. A path enters it only after `migrate_ids` returned, so a migration that
    // raised is tried again by the next construction. `migrate_ids` is bound without `locked`
    // because it takes the firewall lock itself, and only when a record lacks an id.
    ClassBuilder(m, "EdgeRepository")
        .attr("_migrated_paths", builtin("set")())
        .def("__init__", &talisk::repository_init, py::arg("mode"),
             "Opens the edges file of the mode, giving its records ids once per file and process.")
        .def("migrate_ids", &talisk::migrate_ids, "Gives every record of the edges file that lacks one a new id.")
        .def("all", &talisk::all, "Returns the records of the edges file; an empty list when it cannot be read.")
        .def("find_by_id", &talisk::find_by_id, py::arg("edge_id"),
             "Returns the first edge record with that id, or None.")
        .def("find_by_name", &talisk::find_by_name, py::arg("name"),
             "Returns the first edge record with that name, or None.")
        .def("find_all_by_name", &talisk::find_all_by_name, py::arg("name"),
             "Returns every edge record with that name, in file order.")
        .def("find_by_host", &talisk::find_by_host, py::arg("host"),
             "Returns the first edge record with that host, or None.")
        .def("find_by_name_and_host", &talisk::find_by_name_and_host, py::arg("name"), py::arg("host"),
             "Returns the first edge record with that name and host, or None.")
        .def("create", locked(&talisk::create), py::arg("data"), "Appends the edge record to the edges file.")
        .def("delete_by_id", locked(&talisk::delete_by_id), py::arg("edge_id"),
             "Removes the edge records with that id from the edges file.")
        .def("delete_by_name", locked(&talisk::delete_by_name), py::arg("name"),
             "Removes the edge records with that name from the edges file.")
        .build();

    // The edge operations fetch this class by its registered name and pass name and host, plus the
    // edges file path on removal.
    snippets::build_manager(m, "EdgeNginxManager", "[Edge-Doctor]", talisk::kHome, snippets::kPerEdge);

    // The `true` defaults matter to `update`, which passes neither flag: the old edge's snippets
    // are removed and the new one's written. As it deletes and adds, the edge comes out with a new
    // id, and the caller's old `edge_id` no longer finds it.
    ClassBuilder(m, "EdgesController")
        .def("__init__", &talisk::controller_init, py::arg("mode"), py::arg("farnoth"),
             "Makes the edge controller of the mode, with the mode's firewall controller and edges file.")
        .def("add_edge", locked(&talisk::add_edge), py::arg("aps"), py::arg("host"),
             "Puts the address into the set \"edges\" and adds the ACCEPT rule for the edge's port when missing.")
        .def("add_edges_rules", locked(&talisk::add_edges_rules), py::arg("edge"),
             "Puts the edge's host back into the set \"edges\" and into the \"edges\" entry of the ipset list "
             "file.")
        .def("ipset_delete_edges", locked(&talisk::ipset_delete_edges), py::arg("ips"),
             "Deletes one address from the set \"edges\".")
        .def("get_edges", &talisk::get_edges, "Returns the records of the edges file.")
        .def(
            "add_edge_method", locked(&talisk::add_edge_method), py::arg("aps"), py::arg("set_doctor_conf") = true,
            "Stores a new edge, opens the firewall to it, writes its health-check snippets when asked, and saves.")
        .def("delete_edge", locked(&talisk::delete_edge), py::arg("edge_id"), py::arg("check_doctor_conf") = true,
             "Removes the edge with that id, its address from the set when no other edge has it, its snippets "
             "when asked, and saves.")
        .def("update", locked(&talisk::update), py::arg("edge_id"), py::arg("data"),
             "Replaces the edge with that id by the record, refusing a bad address or a duplicate first.")
        .def("one_edge", &talisk::one_edge, py::arg("name"),
             "Returns the edge records with that name; 404 when there is none.")
        .def("find_edge_by_id", &talisk::find_edge_by_id, py::arg("edge_id"),
             "Returns the edge record with that id; 404 when there is none.")
        .build();
}
