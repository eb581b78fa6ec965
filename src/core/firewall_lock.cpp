// The one lock of the live firewall and its stores (fenx/firewall_lock.hpp).
#include "fenx/firewall_lock.hpp"

namespace fenx::firewall_lock {

// The RLock keeps the threads of one process apart, the flock on `path` separate processes; `held`
// gives each thread its own depth and descriptor.
py::object make_state() {
    return lookup("types", "SimpleNamespace")("path"_a = kPath, "threads"_a = lookup("threading", "RLock")(),
                                              "held"_a = lookup("threading", "local")());
}

namespace {

py::object state() { return lookup("fenx.utils.morvane", "_firewall_lock"); }

// The outermost hold of a thread: the threads' lock, then the file's. On failure nothing
// stays held.
void acquire(py::handle lock, py::handle held) {
    py::object threads = lock.attr("threads");
    py::object path = lock.attr("path");
    // Each try waits one slice at most, so a stopping thread gives up here with nothing held yet.
    stopping::poll(path, [&] { return truthy(threads.attr("acquire")("timeout"_a = stopping::kSlice)); });
    py::module_ os = import("os");
    py::object fd = py::none();
    try {
        fd = os.attr("open")(path, os.attr("O_RDWR") | os.attr("O_CREAT") | os.attr("O_CLOEXEC"), 0600);
        stopping::flock(import("fcntl"), fd, path);
    } catch (py::error_already_set&) {
        // `fd` is still None when the open itself failed; closing it also drops a flock already
        // taken.
        if (!fd.is_none()) os.attr("close")(fd);
        threads.attr("release")();
        throw;
    }
    held.attr("fd") = fd;
}

void release(py::handle lock, py::handle held) {
    py::object fd = held.attr("fd");
    held.attr("fd") = py::none();
    finally_call([&] { import("os").attr("close")(fd); }, [&] { lock.attr("threads").attr("release")(); });
}

}  // namespace

namespace detail {

void run_locked(const std::function<void()>& body) {
    py::object lock = state();
    py::object held = lock.attr("held");
    // A thread's first call finds no `depth` yet and counts as 0.
    const long depth = py::int_(py::getattr(held, "depth", py::int_(0)));
    // Only the step from 0 to 1 locks. A nested call (1 to 2) must not: a second open and flock of
    // the same file would wait on this thread's own hold.
    if (depth == 0) acquire(lock, held);
    held.attr("depth") = depth + 1;
    finally_call(body, [&] {
        held.attr("depth") = depth;
        if (depth == 0) release(lock, held);
    });
}

}  // namespace detail

}  // namespace fenx::firewall_lock
