// The atomic writer: every file the system rewrites goes through here.
#include "fenx/files.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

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

namespace {

// A hash of a file's name: FNV-1a over its bytes, which gives each target a temporary name of
// its own.
std::uint64_t name_hash(py::handle name) {
    std::string bytes = py::bytes(lookup("os", "fsencode")(name));
    std::uint64_t hash = 14695981039346656037ULL;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// An exclusive flock on `fd`, taken without waiting; false when another writer holds it.
bool try_flock(const Module& home, py::handle fd) {
    py::object fcntl = home("fcntl");
    try {
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BlockingIOError)) throw;
        return false;
    }
    return true;
}

// Removes the temporary file at `tmp` when no writer holds it: what a writer killed half-way
// left. True when it is gone; a link, a file of another kind or one a writer holds stays.
bool remove_stale(const Module& home, py::handle os, py::handle tmp) {
    py::object fd;
    try {
        fd = os.attr("open")(
            tmp, os.attr("O_RDONLY") | os.attr("O_NOFOLLOW") | os.attr("O_NONBLOCK") | os.attr("O_CLOEXEC"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return e.matches(PyExc_FileNotFoundError);
    }
    Closing closing(os.attr("close"), fd);
    py::object st = os.attr("fstat")(fd);
    if (!truthy(home("stat").attr("S_ISREG")(st.attr("st_mode"))) || !try_flock(home, fd)) return false;
    // Still the same file at the name: not one a writer has made since.
    py::object now = os.attr("lstat")(tmp);
    if (!eq(now.attr("st_ino"), st.attr("st_ino")) || !eq(now.attr("st_dev"), st.attr("st_dev"))) return false;
    os.attr("unlink")(tmp);
    closing.close();
    return true;
}

// The temporary file of a write to `target`, as (descriptor, path), created O_EXCL and
// flocked until the caller closes it, which it does after the rename. Its name is the
// target's own (".fenx-" and sixteen hexadecimal digits of a hash of the target's name, short
// and fixed in length so that a target name the file system takes never makes it too long),
// so that a file a killed writer left behind is found, and removed, at the next write of the
// same file. Where a live writer holds that name (two writers of one file at once, which the
// firewall lock keeps from happening), a name drawn at random serves.
std::pair<py::object, py::object> make_temporary(const Module& home, py::handle os, py::handle directory,
                                                 py::handle target) {
    char name[32];
    std::snprintf(name, sizeof name, ".fenx-%016llx.tmp",
                  static_cast<unsigned long long>(name_hash(os.attr("path").attr("basename")(target))));
    py::object tmp = os.attr("path").attr("join")(directory, name);
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_NOFOLLOW") |
                       os.attr("O_CLOEXEC");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            py::object fd = os.attr("open")(tmp, flags, 0600);
            if (try_flock(home, fd)) return {fd, tmp};
            os.attr("close")(fd);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            if (!remove_stale(home, os, tmp)) break;
        }
    }
    py::tuple made =
        home("tempfile").attr("mkstemp")("dir"_a = directory, "prefix"_a = ".fenx-", "suffix"_a = ".tmp");
    try_flock(home, made[0]);
    return {made[0], made[1]};
}

}  // namespace

void write_atomic(const Module& home, py::object path, py::object data, int new_mode, DirectorySync sync) {
    py::object os = home("os");
    py::object ospath = os.attr("path");
    py::object shown = os.attr("fspath")(path);
    py::object target = write_target(home, shown);
    py::object directory = ospath.attr("dirname")(target);
    if (!truthy(directory)) directory = py::str(".");
    py::object tmp = py::none();
    try {
        auto made = make_temporary(home, os, directory, target);
        py::object fd = made.first;
        tmp = made.second;
        Closing closing(os.attr("close"), fd);
        write_all(os, fd, data);
        take_mode(home, os, fd, target, new_mode);
        os.attr("fsync")(fd);
        os.attr("replace")(tmp, target);
        // Renamed: nothing is left to remove; the flock goes with the descriptor.
        tmp = py::none();
        closing.close();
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
