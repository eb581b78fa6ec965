// How the system's threads stop in time when the interpreter exits.
//
// CPython ends a daemon thread that wakes during finalisation by unwinding it by force, and
// that unwinding runs the destructors of our C++ frames without the interpreter lock: a
// crash. So no thread of ours may still be inside our frames by then. Interpreter exit
// raises one signal (the exit event) and stops every monitor; the exit hook then joins their
// threads within kExitBound. For that to hold, every wait our frames make polls in short
// slices and gives up, raising, once the thread it runs on is stopping: the firewall lock,
// the store locks and the synchroniser's pause between cycles.
//
// The state is the interpreter's, not C++'s: every extension module links its own copy of
// a C++ static, so what all of them must share lives on one module attribute,
// fenx.utils.morvane._exit (the exit event, a thread-local naming the monitor a thread
// runs, and the threads to join at exit), which morvane creates when it is imported. The
// implementation is src/core/stopping.cpp.
#pragma once

#include "fenx/python.hpp"

#include <functional>

namespace fenx::stopping {

/// How long interpreter exit waits, in all, for the threads of the system to leave: longer
/// than the longest single wait a pass makes that polls nothing (one HTTP request, 10 s
/// for the whole of it; one DNS look-up, dnspython's 5 s lifetime), so that a pass caught
/// in one still leaves in time.
constexpr double kExitBound = 12.0;

/// The longest slice of a polled wait: how late a stopping thread notices it.
constexpr double kSlice = 0.05;

/// The shared state, made once by morvane's initialisation.
py::object make_state();

/// Whether the current thread should leave: the interpreter is exiting, or the monitor this
/// thread runs for was stopped.
bool requested();

/// Waits up to `seconds` for the current thread's stop signal (its monitor's stop event,
/// which interpreter exit sets too, else the exit event); true when it came.
bool pause(double seconds);

/// Polls `attempt` (true once it got what it waits for) in slices of growing length up to
/// kSlice, pausing on the thread's stop signal between two tries; gives up with a
/// RuntimeError naming `what` once the thread is stopping.
void poll(py::handle what, const std::function<bool()>& attempt);

/// An exclusive flock on the open file `fd` through the `fcntl` module given, waited for in
/// slices (see poll); `what` names the lock in the error.
void flock(py::handle fcntl, py::handle fd, py::handle what);

/// Makes interpreter exit stop `monitor` (None for a thread that has none) and join
/// `thread`. The hook is registered once a process, with threading's own exit hooks where
/// the interpreter has them: those run before the non-daemon threads are joined, so a
/// synchroniser on such a thread is released too. Threads that ended are forgotten.
void join_at_exit(py::handle monitor, py::handle thread);

/// Drops `thread` from the threads interpreter exit joins.
void forget(py::handle thread);

/// Runs `body` as the thread of `monitor`: the polled waits made meanwhile on this thread
/// give up once that monitor is stopped.
void as_monitor(py::handle monitor, const std::function<void()>& body);

}  // namespace fenx::stopping
