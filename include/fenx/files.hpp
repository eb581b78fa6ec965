// Files and JSON text as the system writes them.
#pragma once

#include "fenx/python.hpp"
#include "fenx/stopping.hpp"

#include <type_traits>

namespace fenx {

// Mode of a file the writer creates; files that hold peer tokens pass kSecretMode.
constexpr int kPublicMode = 0644;
constexpr int kSecretMode = 0600;

namespace detail {

// An OSError raised while writing the temporary file names that file; the user knows the
// target. Re-raised as the same type, errno and text with the target's name.
[[noreturn]] inline void rethrow_naming(py::error_already_set& e, py::handle target) {
    if (e.matches(PyExc_OSError)) {
        py::object value = e.value();
        py::object number = value.attr("errno");
        if (!number.is_none()) {
            py::object renamed = py::type::of(value)(number, value.attr("strerror"), target);
            PyException_SetCause(renamed.ptr(), value.inc_ref().ptr());
            raise(renamed);
        }
    }
    throw;
}

// Where a write to `shown` lands: a symlink's target (resolved once), or None when the link
// leads to something other than a regular file or nothing (a device, a directory, a fifo,
// a socket, a loop), which a write must never replace.
inline py::object link_target(py::handle shown) {
    py::object ospath = lookup("os", "path");
    if (!truthy(ospath.attr("islink")(shown))) return py::reinterpret_borrow<py::object>(shown);
    py::object target = ospath.attr("realpath")(shown);
    if (truthy(ospath.attr("lexists")(target)) && !truthy(ospath.attr("isfile")(target))) return py::none();
    return target;
}

}  // namespace detail

// The file a write to `path` replaces: a symlink's target (whether it exists or not), so
// that the link keeps its place and its target gets the new content. A link to anything
// but a regular file raises an OSError naming `path`, and nothing is written.
inline py::object write_target(py::handle path) {
    py::object shown = lookup("os", "fspath")(path);
    py::object target = detail::link_target(shown);
    if (target.is_none()) {
        raise(builtin("OSError")(lookup("errno", "EINVAL"), "link to something other than a regular file", shown,
                                 py::none(), lookup("os", "readlink")(shown)));
    }
    return target;
}

// Makes the entries of `directory` (a rename into it) durable.
inline void sync_directory(py::handle directory) {
    py::module_ os = import("os");
    py::object dirfd = os.attr("open")(directory, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(dirfd);
    } catch (py::error_already_set&) {
        os.attr("close")(dirfd);
        throw;
    }
    os.attr("close")(dirfd);
}

// Whether the directory sync of a write runs with the write, or once for a batch of writes
// (the caller then calls sync_directory on each directory it wrote into).
enum class DirectorySync { kEach, kDeferred };

// Replaces the file at `path` with `data` (text, written as UTF-8, or bytes) so that a
// reader sees the old content or the new, never a torn or empty file: a temporary file in
// the same directory (created O_EXCL), flushed and fsynced, given the old file's mode and
// owner (or `new_mode` when there was none), then renamed over the target. On any failure
// the temporary file is removed and the error propagates, naming `path`; the target is
// untouched. Through a symlink, the link's target is replaced and the link stays. The
// temporary name is short and fixed in length, so a target name that the file system
// takes never makes it too long.
inline void write_atomic(py::object path, py::object data, int new_mode = kPublicMode,
                         DirectorySync sync = DirectorySync::kEach) {
    py::module_ os = import("os");
    py::object ospath = os.attr("path");
    py::object shown = os.attr("fspath")(path);
    py::object target = write_target(shown);
    py::object directory = ospath.attr("dirname")(target);
    if (!truthy(directory)) directory = py::str(".");
    py::object fd = py::none();
    py::object tmp = py::none();
    try {
        py::tuple made =
            import("tempfile").attr("mkstemp")("dir"_a = directory, "prefix"_a = ".fenx-", "suffix"_a = ".tmp");
        fd = made[0];
        tmp = made[1];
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
    } catch (py::error_already_set& e) {
        if (!fd.is_none()) os.attr("close")(fd);
        if (!tmp.is_none()) {
            try {
                os.attr("unlink")(tmp);
            } catch (py::error_already_set& gone) {
                if (!is_exception(gone)) throw;
            }
        }
        detail::rethrow_naming(e, shown);
    }
    // Make the rename itself durable.
    if (sync == DirectorySync::kEach) sync_directory(directory);
}

// Runs `body` holding the exclusive lock of the store at `path` (a JSON file that several
// processes read, change and write back), and returns what it returns. The lock is an
// advisory flock on a hidden lock file beside the store's real file: the atomic rename
// replaces the store itself, so a lock on the store would not survive the first write.
// One lock a store and a thread: `body` must not lock the same store again. Where the
// store's directory is missing, or cannot be written so that no lock file can be made in
// it, no writer can change the store and there is no place for its lock: `body` runs
// unlocked, and its own reads and writes report the missing or read-only place. A lock
// that cannot be opened otherwise raises the OSError naming `path`. A store lock is
// taken after the firewall lock, never before it.
template <typename Body>
auto with_store_lock(py::handle path, Body&& body) -> decltype(body()) {
    py::module_ os = import("os");
    py::object ospath = os.attr("path");
    py::object shown = os.attr("fspath")(path);
    // A link that no write may follow is the body's to report; its lock stays beside it.
    py::object target = detail::link_target(shown);
    if (target.is_none()) target = shown;
    py::object directory = ospath.attr("dirname")(target);
    if (!truthy(directory)) directory = py::str(".");
    if (!truthy(ospath.attr("isdir")(directory))) return body();
    py::object lock_path =
        ospath.attr("join")(directory, py::str(".{}.lock").format(ospath.attr("basename")(target)));
    py::object fd = py::none();
    try {
        fd =
            os.attr("open")(lock_path, os.attr("O_RDWR") | os.attr("O_CREAT") | os.attr("O_CLOEXEC"), kSecretMode);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || truthy(os.attr("access")(directory, os.attr("W_OK")))) {
            detail::rethrow_naming(e, shown);
        }
    }
    if (fd.is_none()) return body();
    return finally_call(
        [&] {
            // Polled, without the interpreter lock, so that a stopping thread leaves.
            stopping::flock(fd, shown);
            return body();
        },
        [&] { os.attr("close")(fd); });
}

// The ipset list file that holds no set entry, {"list": []}: what its readers go on with
// when the file is missing or cannot be read.
inline py::dict empty_list_file() {
    py::dict data;
    data["list"] = py::list();
    return data;
}

// The indented layout of the ipset list files: two blanks a level, pure ASCII, keys in the
// order held, no final line break.
inline py::str json_indented(py::handle value) { return import("json").attr("dumps")(value, "indent"_a = 2); }

// The same object on one line, ", " and ": " between items.
inline py::str json_line(py::handle value) { return import("json").attr("dumps")(value); }

// A path counts as existing when any entry, a directory included, is there.
inline bool exists(py::handle path) { return truthy(import("os.path").attr("exists")(path)); }

// Whether anything at all is at `path`, a symlink included, dangling or not: only where
// nothing is there may a reader take a file for missing, or a writer take the place.
inline bool lexists(py::handle path) { return truthy(import("os.path").attr("lexists")(path)); }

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

// The parsed JSON content of a file read as UTF-8 text.
inline py::object read_json(py::handle path) { return lookup("json", "loads")(read_text(path)); }

}  // namespace fenx
