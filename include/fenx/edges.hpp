// The edges file as its readers and writers see it: a JSON array of edge records, read whole
// and rewritten whole. Edge management writes it; the health-check batch only reads it.
#pragma once

#include "fenx/files.hpp"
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

}  // namespace fenx::edges
