// Files and JSON text as the system writes them.
#pragma once

#include "fenx/python.hpp"

namespace fenx {

// Mode of a file the writer creates; files that hold peer tokens pass kSecretMode.
constexpr int kPublicMode = 0644;
constexpr int kSecretMode = 0600;

// Replaces the file at `path` with `data` (text, written as UTF-8, or bytes) so that a
// reader sees the old content or the new, never a torn or empty file: a temporary file in
// the same directory (created O_EXCL), flushed and fsynced, given the old file's mode and
// owner (or `new_mode` when there was none), then renamed over the target. On any failure
// the temporary file is removed and the error propagates; the target is untouched.
inline void write_atomic(py::object path, py::object data, int new_mode = kPublicMode) {
    py::module_ os = import("os");
    py::object ospath = os.attr("path");
    py::object target = os.attr("fspath")(path);
    py::object directory = ospath.attr("dirname")(target);
    if (!truthy(directory)) directory = py::str(".");
    py::str prefix = py::str(".") + ospath.attr("basename")(target) + py::str(".");
    py::tuple made = import("tempfile").attr("mkstemp")("dir"_a = directory, "prefix"_a = prefix,
                                                         "suffix"_a = ".tmp");
    py::object fd = made[0];
    py::object tmp = made[1];
    try {
        py::object payload = is_str(data) ? data.attr("encode")("utf-8") : data;
        py::object view = builtin("memoryview")(payload);
        while (py::len(view) > 0) {
            py::object written = os.attr("write")(fd, view);
            view = view[py::slice(py::int_(written), py::none(), py::none())];
        }
        py::object st = py::none();
        try {
            st = os.attr("stat")(target);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        if (st.is_none()) {
            os.attr("fchmod")(fd, new_mode);
        } else {
            os.attr("fchmod")(fd, import("stat").attr("S_IMODE")(st.attr("st_mode")));
            os.attr("fchown")(fd, st.attr("st_uid"), st.attr("st_gid"));
        }
        os.attr("fsync")(fd);
        os.attr("close")(fd);
        fd = py::none();
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set&) {
        if (!fd.is_none()) os.attr("close")(fd);
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
        }
        throw;
    }
    // Make the rename itself durable.
    py::object dirfd = os.attr("open")(directory, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(dirfd);
    } catch (py::error_already_set&) {
        os.attr("close")(dirfd);
        throw;
    }
    os.attr("close")(dirfd);
}

// The indented layout of the ipset list files: two blanks a level, pure ASCII, keys in the
// order held, no final line break.
inline py::str json_indented(py::handle value) {
    return import("json").attr("dumps")(value, "indent"_a = 2);
}

// The same object on one line, ", " and ": " between items.
inline py::str json_line(py::handle value) { return import("json").attr("dumps")(value); }

// A path counts as existing when any entry, a directory included, is there.
inline bool exists(py::handle path) { return truthy(import("os.path").attr("exists")(path)); }

// The whole content of an open file object, which is closed on every path.
inline py::object read_and_close(py::object file) {
    py::object content;
    try {
        content = file.attr("read")();
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return content;
}

// The whole text of a file, UTF-8. Line ends are read as "\n" (universal newlines) unless
// `keep_line_ends`, for the files whose carriage returns are part of their values.
inline py::str read_text(py::handle path, bool keep_line_ends = false) {
    py::object newline = keep_line_ends ? py::object(py::str("")) : py::object(py::none());
    return read_and_close(builtin("open")(path, "r", "encoding"_a = "utf-8", "newline"_a = newline));
}

inline py::bytes read_bytes(py::handle path) { return read_and_close(builtin("open")(path, "rb")); }

}  // namespace fenx
