// The readings of a mode value. Callers hand over a mode pair (mode name, origin address),
// as Utils.checkmode returns it, or a bare mode name; the operations read it in one of
// three ways, which differ only for values that are neither.
#pragma once

#include "fenx/python.hpp"

#include <utility>

namespace fenx::mode {

/// Utils' reading of a mode value (get_edge_file_path and add_edge_rules, and addEdgesRules
/// through get_edge_file_path): a text is the mode name itself, a tuple or list gives its
/// first item, and anything else (an empty sequence included) has no mode name, None. The
/// other Utils operations that choose by mode (get_config_path, load_config,
/// add_ip_to_ipset_json, get_vod_ip, load_vod) take a bare mode name and compare the whole
/// value, so a mode pair matches no name there.
inline py::object utils_name(py::handle mode) {
    if (is_str(mode)) return py::reinterpret_borrow<py::object>(mode);
    if (PyTuple_Check(mode.ptr()) || PyList_Check(mode.ptr())) {
        if (py::len(mode) > 0) return mode[py::int_(0)];
    }
    return py::none();
}

/// The factories' reading (CommonController, PeersController, RulesController, and the
/// operations after them that choose by mode name): the first item of a tuple, which must
/// hold exactly two items, else the value itself, whatever it is.
inline py::object name(py::handle mode) {
    if (PyTuple_Check(mode.ptr())) return unpack_pair(mode).first;
    return py::reinterpret_borrow<py::object>(mode);
}

/// The firewall controllers' reading (BaseController.reset and load): the value must
/// unpack into exactly (mode name, origin address), as `name, origin = mode` would.
inline std::pair<py::object, py::object> pair(py::handle mode) { return unpack_pair(mode); }

/// Whether a mode value names the vod mode, by Utils' reading.
inline bool is_vod(py::handle mode) { return eq(utils_name(mode), py::str("vod")); }

}  // namespace fenx::mode
