// The periodic worker of the background monitors: one daemon thread of the interpreter's
// own `threading`, whose loop runs a pass and then waits on the monitor's stop event for
// the period.
//
// Everything goes through the interpreter: the thread is a threading.Thread, the wait is
// Event.wait (which lets go of the interpreter lock while it sleeps), and nothing here
// catches anything. A pass catches what it means to survive; an error outside the
// Exception family ends the thread, and so does the interpreter's own unwinding of a
// daemon thread at exit, which a catch-all here would swallow (and which the exit hook of
// fenx/stopping.hpp exists to make unnecessary).
#pragma once

#include "fenx/module.hpp"
#include "fenx/python.hpp"
#include "fenx/stopping.hpp"

namespace fenx::periodic {

/// The logging a monitor's module sets up when it is imported: the root logger at INFO
/// with a handler on stderr, unless it has a handler already (basicConfig's own rule), and
/// the module's `logger`, named after the module.
inline void set_up_logging(py::module_& m) {
    py::object logging = m.attr("logging");
    logging.attr("basicConfig")("level"_a = logging.attr("INFO"));
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
}

/// The monitors' time stamp of a pass: now, by `home`'s datetime, as "31/12/2024 - 23:59".
inline py::object local_time(const Module& home) {
    return home("datetime").attr("now")().attr("strftime")("%d/%m/%Y - %H:%M");
}

/// The line a monitor logs when one pass of its loop failed.
inline py::str loop_error(py::error_already_set& e) {
    return py::str("Error in processing loop: {}").format(describe(e));
}

/// start_thread(): `monitor.run` on a new daemon thread of `home`'s `threading`, returning at
/// once. Interpreter exit stops the monitor and waits (bounded) for its thread to leave our
/// frames (fenx/stopping.hpp).
inline py::object start(const Module& home, py::handle monitor) {
    py::object thread = home("threading").attr("Thread")("target"_a = monitor.attr("run"), "daemon"_a = true);
    stopping::stop_at_exit(monitor);
    thread.attr("start")();
    return py::none();
}

/// stop(): sets the stop event. A wait in progress returns at once; a pass in progress
/// runs to its end first.
inline py::object stop(py::handle monitor) {
    monitor.attr("stop_flag").attr("set")();
    return py::none();
}

/// The thread body: while `monitor.stop_flag` is not set, one `pass()`, then a wait on
/// `monitor.stop_flag` of up to `period` seconds, which stop() cuts short. A pass that
/// returns false ends the loop at once, without the wait. The attribute is read at every
/// step, as `self.stop_flag` in a loop would be.
/// The thread runs as the monitor's (stopping::as_monitor): the locks a pass waits for give
/// up once the monitor is stopped.
template <typename Pass>
void run(py::handle monitor, double period, Pass&& pass) {
    stopping::as_monitor(monitor, [&] {
        while (!truthy(monitor.attr("stop_flag").attr("is_set")())) {
            if (!pass()) return;
            monitor.attr("stop_flag").attr("wait")(period);
        }
    });
}

}  // namespace fenx::periodic
