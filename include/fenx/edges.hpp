// The edges file as its readers and writers see it: a JSON array of edge records, read whole
// and rewritten whole. Edge management writes it; the health-check batch only reads it.
#pragma once

#include "fenx/files.hpp"
#include "fenx/ipset.hpp"
#include "fenx/logging.hpp"
#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx::edges {

/// The parsed file for the readers that must never fail: on any error of opening, reading
/// or parsing, the root logger gets "Error loading JSON file: " and the error's text, and the
/// result is an empty list. The parsed value is not checked to be an array.
inline py::object read_logged(const Module& home, py::handle path) {
    try {
        return home("json").attr("loads")(read_text(path));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        logs::root_error(home, load_error(e.value()));
        return py::list();
    }
}

/// The parsed file for a writer, which must never replace records it could not read: a
/// missing file or one of zero bytes is the empty store, and any other failure to open,
/// read, decode or parse it raises before anything is written.
inline py::object read_for_writing(const Module& home, py::handle path) {
    py::str text;
    try {
        text = read_text(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::list();
    }
    if (py::len(text) == 0) return py::list();
    return home("json").attr("loads")(text);
}

/// The bytes of the file for `records`: four blanks a level, one element or member a line,
/// keys in the records' own order, pure ASCII, no line break after the closing bracket.
inline py::str layout(const Module& home, py::handle records) {
    return home("json").attr("dumps")(records, "indent"_a = 4);
}

/// Whether `host` may be an edge's host: an IPv4 address, by `utils`' is_valid_ipv4, that the
/// member check takes as one address (never a network, and not 0.0.0.0, which a stored edge
/// would then be refused for at every reload). One test for the edge request and for a
/// received edge list, so that no received edge is refused after the local ones are gone.
inline bool is_edge_host(py::handle utils, py::handle host) {
    return truthy(utils.attr("is_valid_ipv4")(host)) &&
           !ipset::member_text(host, ipset::Members::kSingleAddress).is_none();
}

}  // namespace fenx::edges
