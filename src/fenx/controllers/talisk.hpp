// The sections of module fenx.controllers.talisk (edge management), declared for the file
// that registers its classes: the edges file (talisk_repository.cpp) and the edge operations
// (talisk_edges.cpp). The snippet manager lives in talisk.cpp itself.
#pragma once

#include "fenx/fenx.hpp"

namespace fenx::talisk {

inline constexpr Module kHome{"fenx.controllers.talisk"};

// ---------------------------------------------------------------------------------------
// EdgeRepository

// A new edge id: the first eight hexadecimal digits of a random version-4 UUID.
py::object new_edge_id();

void repository_init(py::object self, py::object mode);
py::object migrate_ids(py::object self);
py::object all(py::object self);
py::object find_by_id(py::object self, py::object edge_id);
py::object find_by_name(py::object self, py::object name);
py::object find_all_by_name(py::object self, py::object name);
py::object find_by_host(py::object self, py::object host);
py::object find_by_name_and_host(py::object self, py::object name, py::object host);
py::object create(py::object self, py::object data);
py::object delete_by_id(py::object self, py::object edge_id);
py::object delete_by_name(py::object self, py::object name);

// ---------------------------------------------------------------------------------------
// EdgesController

void controller_init(py::object self, py::object mode, py::object farnoth);
py::object add_edge(py::object self, py::object aps, py::object host);
py::object add_edges_rules(py::object self, py::object edge);
py::object ipset_delete_edges(py::object self, py::object ips);
py::object get_edges(py::object self);
py::object add_edge_method(py::object self, py::object aps, py::object set_doctor_conf);
py::object delete_edge(py::object self, py::object edge_id, py::object check_doctor_conf);
py::object update(py::object self, py::object edge_id, py::object data);
py::object one_edge(py::object self, py::object name);
py::object find_edge_by_id(py::object self, py::object edge_id);

}  // namespace fenx::talisk
