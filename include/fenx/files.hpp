// Files and JSON text as the system writes them (src/core/files.cpp), through the caller's
// module: its os, tempfile, stat, fcntl and json, so that a test which patches one of them on
// the module fakes it for these reads and writes too.
#pragma once

#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx {

// Mode of a file the writer creates; files that hold peer tokens pass kSecretMode.
constexpr int kPublicMode = 0644;
constexpr int kSecretMode = 0600;

/// The file a write to `path` replaces: a symlink's target (whether it exists or not), so
/// that the link keeps its place and its target gets the new content. A link to anything
/// but a regular file raises an OSError naming `path`, and nothing is written.
py::object write_target(const Module& home, py::handle path);

/// Makes the entries of `directory` (a rename into it) durable.
void sync_directory(const Module& home, py::handle directory);

/// Whether the directory sync of a write runs with the write, or once for a batch of writes
/// (the caller then calls sync_directory on each directory it wrote into).
enum class DirectorySync { kEach, kDeferred };

/// Replaces the file at `path` with `data` (text, written as UTF-8, or bytes) so that a
/// reader sees the old content or the new, never a torn or empty file: a temporary file in
/// the same directory (created O_EXCL), flushed and fsynced, given the old file's mode and
/// owner (or `new_mode` when there was none), then renamed over the target. On any failure
/// the temporary file is removed and the error propagates, naming `path`; the target is
/// untouched. Through a symlink, the link's target is replaced and the link stays. The
/// temporary file is named after the target (short and fixed in length, so a target name
/// that the file system takes never makes it too long) and held by the writer: the one a
/// writer killed half-way leaves is removed at the next write of the same file.
void write_atomic(const Module& home, py::object path, py::object data, int new_mode = kPublicMode,
                  DirectorySync sync = DirectorySync::kEach);

// The ipset list file that holds no set entry, {"list": []}: what its readers go on with
// when the file is missing or cannot be read.
inline py::dict empty_list_file() {
    py::dict data;
    data["list"] = py::list();
    return data;
}

// The indented layout of the ipset list files: two blanks a level, pure ASCII, keys in the
// order held, no final line break.
inline py::str json_indented(const Module& home, py::handle value) {
    return home("json").attr("dumps")(value, "indent"_a = 2);
}

// The same object on one line, ", " and ": " between items.
inline py::str json_line(const Module& home, py::handle value) { return home("json").attr("dumps")(value); }

// A path counts as existing when any entry, a directory included, is there.
inline bool exists(const Module& home, py::handle path) {
    return truthy(home("os").attr("path").attr("exists")(path));
}

// Whether anything at all is at `path`, a symlink included, dangling or not: only where
// nothing is there may a reader take a file for missing, or a writer take the place.
inline bool lexists(const Module& home, py::handle path) {
    return truthy(home("os").attr("path").attr("lexists")(path));
}

/// Publishes on `m` the modules that these reads and writes go through, for a module whose
/// code uses them.
inline void publish_file_modules(py::module_& m) {
    publish(m, {{"json"}, {"os"}, {"tempfile"}, {"stat"}, {"fcntl"}, {"errno"}});
}

/// The whole content of an open file object, which is closed on every path.
py::object read_and_close(py::object file);

// The whole text of a file, UTF-8. Line ends are read as "\n" (universal newlines) unless
// `keep_line_ends`, for the files whose carriage returns are part of their values.
inline py::str read_text(py::handle path, bool keep_line_ends = false) {
    py::object newline = keep_line_ends ? py::object(py::str("")) : py::object(py::none());
    return read_and_close(builtin("open")(path, "r", "encoding"_a = "utf-8", "newline"_a = newline));
}

inline py::bytes read_bytes(py::handle path) { return read_and_close(builtin("open")(path, "rb")); }

// The line of a JSON file that could not be opened, read or parsed, where its reader goes on
// without it.
inline py::str load_error(py::handle error) { return py::str("Error loading JSON file: {}").format(error); }

// The parsed JSON content of a file read as UTF-8 text.
inline py::object read_json(const Module& home, py::handle path) {
    return home("json").attr("loads")(read_text(path));
}

}  // namespace fenx
