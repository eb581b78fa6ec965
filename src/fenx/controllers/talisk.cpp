// Edge management: the edges file (EdgeRepository), the nginx health-check snippets of each
// edge with nginx's test and reload (EdgeNginxManager), and the edge operations of the host
// API (EdgesController). The repository and the operations live in talisk_repository.cpp
// and talisk_edges.cpp; the classes are registered here, in declaration order.
#include "talisk.hpp"

#include "fenx/snippets.hpp"

PYBIND11_MODULE(talisk, m) {
    using namespace fenx;
    using firewall_lock::locked;
    m.attr("HTTPStatus") = lookup("http", "HTTPStatus");
    m.attr("json") = import("json");
    m.attr("logging") = import("logging");
    m.attr("os") = import("os");
    m.attr("subprocess") = import("subprocess");
    m.attr("uuid") = import("uuid");
    m.attr("HTTPException") = lookup("fastapi", "HTTPException");
    m.attr("Utils") = lookup("fenx.utils", "Utils");
    m.attr("CommonController") = lookup("fenx.controllers.grennet", "CommonController");
    m.attr("AddEdge") = lookup("fenx.models.junwick", "AddEdge");

    ClassBuilder(m, "EdgeRepository")
        .attr("_migrated_paths", builtin("set")())
        .def("__init__", &talisk::repository_init, py::arg("mode"))
        .def("migrate_ids", &talisk::migrate_ids)
        .def("all", &talisk::all)
        .def("find_by_id", &talisk::find_by_id, py::arg("edge_id"))
        .def("find_by_name", &talisk::find_by_name, py::arg("name"))
        .def("find_all_by_name", &talisk::find_all_by_name, py::arg("name"))
        .def("find_by_host", &talisk::find_by_host, py::arg("host"))
        .def("find_by_name_and_host", &talisk::find_by_name_and_host, py::arg("name"), py::arg("host"))
        .def("create", locked(&talisk::create), py::arg("data"))
        .def("delete_by_id", locked(&talisk::delete_by_id), py::arg("edge_id"))
        .def("delete_by_name", locked(&talisk::delete_by_name), py::arg("name"))
        .build();

    snippets::build_manager(m, "EdgeNginxManager", "[Edge-Doctor]", talisk::kHome, snippets::kPerEdge);

    ClassBuilder(m, "EdgesController")
        .def("__init__", &talisk::controller_init, py::arg("mode"), py::arg("farnoth"))
        .def("add_edge", locked(&talisk::add_edge), py::arg("aps"), py::arg("host"))
        .def("add_edges_rules", locked(&talisk::add_edges_rules), py::arg("edge"))
        .def("ipset_delete_edges", locked(&talisk::ipset_delete_edges), py::arg("ips"))
        .def("get_edges", &talisk::get_edges)
        .def("add_edge_method", locked(&talisk::add_edge_method), py::arg("aps"),
             py::arg("set_doctor_conf") = true)
        .def("delete_edge", locked(&talisk::delete_edge), py::arg("edge_id"), py::arg("check_doctor_conf") = true)
        .def("update", locked(&talisk::update), py::arg("edge_id"), py::arg("data"))
        .def("one_edge", &talisk::one_edge, py::arg("name"))
        .def("find_edge_by_id", &talisk::find_edge_by_id, py::arg("edge_id"))
        .build();
}
