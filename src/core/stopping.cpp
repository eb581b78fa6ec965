// How the system's threads stop in time when the interpreter exits (fenx/stopping.hpp).
#include "fenx/stopping.hpp"

namespace fenx::stopping {

py::object make_state() {
    return lookup("types", "SimpleNamespace")("event"_a = lookup("threading", "Event")(),
                                              "mine"_a = lookup("threading", "local")(), "joins"_a = py::list(),
                                              "hooked"_a = false);
}

namespace {

py::object state() { return lookup("fenx.utils.morvane", "_exit"); }

// The monitor whose thread this is, or None.
py::object own_monitor(py::handle exit) { return py::getattr(exit.attr("mine"), "monitor", py::none()); }

}  // namespace

/// Whether the current thread should leave: the interpreter is exiting, or the monitor this
/// thread runs for was stopped.
bool requested() {
    py::object exit = state();
    if (truthy(exit.attr("event").attr("is_set")())) return true;
    py::object monitor = own_monitor(exit);
    return !monitor.is_none() && truthy(monitor.attr("stop_flag").attr("is_set")());
}

/// Waits up to `seconds` for the current thread's stop signal (its monitor's stop event,
/// which interpreter exit sets too, else the exit event); true when it came.
bool pause(double seconds) {
    py::object exit = state();
    py::object monitor = own_monitor(exit);
    py::object event = monitor.is_none() ? exit.attr("event") : monitor.attr("stop_flag");
    return truthy(event.attr("wait")(seconds));
}

namespace {

/// The error of a wait that gives up because its thread is stopping; `what` names the lock.
[[noreturn]] void give_up(py::handle what) {
    raise(PyExc_RuntimeError, py::str("Gave up waiting for the lock {}: the thread is stopping").format(what));
}

}  // namespace

/// Polls `attempt` (true once it got what it waits for) in slices of growing length up to
/// kSlice, pausing on the thread's stop signal between two tries; gives up with the error
/// naming `what` once the thread is stopping.
void poll(py::handle what, const std::function<bool()>& attempt) {
    double slice = 0.001;
    while (!attempt()) {
        if (requested() || pause(slice)) give_up(what);
        slice = slice * 2 < kSlice ? slice * 2 : kSlice;
    }
}

/// An exclusive flock on the open file `fd`, waited for in slices (see poll); `what` names
/// the lock in the error.
void flock(py::handle fcntl, py::handle fd, py::handle what) {
    py::object mode = fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB");
    poll(what, [&] {
        try {
            fcntl.attr("flock")(fd, mode);
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_BlockingIOError)) throw;
            return false;
        }
    });
}

namespace {

/// The exit hook: raises the exit signal, stops every monitor, then joins their threads
/// (and a synchroniser's) within kExitBound in all.
py::object at_exit() {
    py::object exit = state();
    exit.attr("event").attr("set")();
    py::list joins = exit.attr("joins");
    for (py::handle entry : joins) {
        py::object monitor = entry[py::int_(0)];
        if (!monitor.is_none()) monitor.attr("stop_flag").attr("set")();
    }
    py::object monotonic = lookup("time", "monotonic");
    const double deadline = static_cast<double>(py::float_(monotonic())) + kExitBound;
    py::object current = lookup("threading", "current_thread")();
    for (py::handle entry : joins) {
        py::object thread = entry[py::int_(1)];
        if (thread.is(current)) continue;
        const double left = deadline - static_cast<double>(py::float_(monotonic()));
        thread.attr("join")(left > 0 ? left : 0.0);
    }
    return py::none();
}

}  // namespace

/// Makes interpreter exit stop `monitor` (None for a thread that has none) and join
/// `thread`. The hook is registered once a process, with threading's own exit hooks where
/// the interpreter has them: those run before the non-daemon threads are joined, so a
/// synchroniser on such a thread is released too. Threads that ended are forgotten.
void join_at_exit(py::handle monitor, py::handle thread) {
    py::object exit = state();
    py::list kept;
    for (py::handle entry : py::list(exit.attr("joins"))) {
        if (truthy(entry[py::int_(1)].attr("is_alive")())) kept.append(entry);
    }
    kept.append(py::make_tuple(monitor, thread));
    exit.attr("joins") = kept;
    if (truthy(exit.attr("hooked"))) return;
    py::object threading = import("threading");
    py::object hook = py::cpp_function(&at_exit, py::name("_fenx_at_exit"));
    py::object early = py::getattr(threading, "_register_atexit", py::none());
    if (early.is_none()) {
        lookup("atexit", "register")(hook);
    } else {
        early(hook);
    }
    exit.attr("hooked") = true;
}

/// Drops `thread` from the threads interpreter exit joins.
void forget(py::handle thread) {
    py::object exit = state();
    py::list kept;
    for (py::handle entry : py::list(exit.attr("joins"))) {
        if (!py::object(entry[py::int_(1)]).is(thread)) kept.append(entry);
    }
    exit.attr("joins") = kept;
}

/// Runs `body` as the thread of `monitor`: the polled waits made meanwhile on this thread
/// give up once that monitor is stopped.
void as_monitor(py::handle monitor, const std::function<void()>& body) {
    py::object mine = state().attr("mine");
    py::object before = py::getattr(mine, "monitor", py::none());
    mine.attr("monitor") = monitor;
    finally_call(body, [&] { mine.attr("monitor") = before; });
}

}  // namespace fenx::stopping
