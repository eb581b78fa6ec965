// The atomic writer: every file the system rewrites goes through here.
#include "fenx/files.hpp"

namespace fenx {

namespace {

// An OSError raised while writing the temporary file names that file; the user knows the
// target. Re-raised as the same type, errno and text with the target's name.
[[noreturn]] void rethrow_naming(py::error_already_set& e, py::handle target) {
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

// Writes all of `data` to the descriptor: os.write may take less than it is given.
void write_all(py::handle os, py::handle fd, py::handle data) {
    py::object payload = is_str(data) ? data.attr("encode")("utf-8") : py::reinterpret_borrow<py::object>(data);
    py::object view = builtin("memoryview")(payload);
    while (py::len(view) > 0) {
        py::object written = os.attr("write")(fd, view);
        view = view[py::slice(py::int_(written), py::none(), py::none())];
    }
}

// The old file's mode and owner for the new one, or `new_mode` where there was none.
void take_mode(const Module& home, py::handle os, py::handle fd, py::handle target, int new_mode) {
    py::object st = py::none();
    try {
        st = os.attr("stat")(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (st.is_none()) {
        os.attr("fchmod")(fd, new_mode);
    } else {
        os.attr("fchmod")(fd, home("stat").attr("S_IMODE")(st.attr("st_mode")));
        os.attr("fchown")(fd, st.attr("st_uid"), st.attr("st_gid"));
    }
}

// Where a write to `shown` lands: a symlink's target (resolved once), or None when the link
// leads to something other than a regular file or nothing (a device, a directory, a fifo,
// a socket, a loop), which a write must never replace.
py::object link_target(const Module& home, py::handle shown) {
    py::object ospath = home("os").attr("path");
    if (!truthy(ospath.attr("islink")(shown))) return py::reinterpret_borrow<py::object>(shown);
    py::object target = ospath.attr("realpath")(shown);
    if (truthy(ospath.attr("lexists")(target)) && !truthy(ospath.attr("isfile")(target))) return py::none();
    return target;
}

}  // namespace

py::object write_target(const Module& home, py::handle path) {
    py::object os = home("os");
    py::object shown = os.attr("fspath")(path);
    py::object target = link_target(home, shown);
    if (target.is_none()) {
        raise(builtin("OSError")(home("errno").attr("EINVAL"), "link to something other than a regular file",
                                 shown, py::none(), os.attr("readlink")(shown)));
    }
    return target;
}

void sync_directory(const Module& home, py::handle directory) {
    py::object os = home("os");
    py::object dirfd = os.attr("open")(directory, os.attr("O_RDONLY"));
    Closing closing(os.attr("close"), dirfd);
    os.attr("fsync")(dirfd);
    closing.close();
}

void write_atomic(const Module& home, py::object path, py::object data, int new_mode, DirectorySync sync) {
    py::object os = home("os");
    py::object ospath = os.attr("path");
    py::object shown = os.attr("fspath")(path);
    py::object target = write_target(home, shown);
    py::object directory = ospath.attr("dirname")(target);
    if (!truthy(directory)) directory = py::str(".");
    py::object tmp = py::none();
    try {
        py::tuple made =
            home("tempfile").attr("mkstemp")("dir"_a = directory, "prefix"_a = ".fenx-", "suffix"_a = ".tmp");
        py::object fd = made[0];
        Closing closing(os.attr("close"), fd);
        tmp = made[1];
        write_all(os, fd, data);
        take_mode(home, os, fd, target, new_mode);
        os.attr("fsync")(fd);
        closing.close();
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set& e) {
        if (!tmp.is_none()) {
            try {
                os.attr("unlink")(tmp);
            } catch (py::error_already_set& gone) {
                if (!is_exception(gone)) throw;
            }
        }
        rethrow_naming(e, shown);
    }
    // Make the rename itself durable.
    if (sync == DirectorySync::kEach) sync_directory(home, directory);
}

py::object read_and_close(py::object file) {
    Closing closing(file.attr("close"));
    py::object content = file.attr("read")();
    closing.close();
    return content;
}

}  // namespace fenx
