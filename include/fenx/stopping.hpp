// How every thread inside the system gets out of it in time when the interpreter exits.
//
// CPython ends a daemon thread that wakes while the interpreter finalises by unwinding it by
// force, and that unwinding runs the destructors of our C++ frames without the interpreter
// lock: a crash (an abort under PYTHONMALLOC=debug). A thread is at risk wherever it is in our
// frames, waiting or not: a thread running Python code gives up the interpreter lock every
// few milliseconds and may find the interpreter finalising when it takes it back. So no
// daemon thread may be inside our frames by then, whoever started it, a monitor or the host.
//
// - Every operation of the system is entered through `inside` (the class builder puts it
//   around each one): the thread is recorded on entry, before any Python code can run, and
//   dropped when it leaves.
// - From morvane's import, interpreter exit (threading's exit hooks, which run before the
//   non-daemon threads are joined) raises the exit signal, stops every monitor and waits for
//   the daemon threads still inside to leave: kExitBound at most, longer only while such a
//   thread waits for a tool child started before the exit, up to that child's own time limit.
//   Non-daemon threads and the main thread are no risk: the interpreter joins them itself.
// - Once the signal is up, a daemon thread may not enter the system, start a tool child or go
//   on waiting for a lock: each refuses with an error, so the thread leaves at its next step.
//   Every other wait of our frames has a bound shorter than kExitBound (one HTTP request, one
//   DNS look-up) or is the timed wait on the signal itself.
// - A forked child starts with nothing recorded: the threads inside are the parent's.
//
// The state is the interpreter's, not C++'s: every extension module links its own copy of a
// C++ static, so what all of them share lives on one module attribute,
// fenx.utils.morvane._exit, which morvane creates (and hooks into exit and fork) when it is
// imported. The implementation is src/core/stopping.cpp.
#pragma once

#include "fenx/python.hpp"

#include <functional>
#include <string>

namespace fenx::stopping {

/// How long interpreter exit waits, in all, for the daemon threads inside the system to
/// leave, unless one of them waits for a tool child started before: longer than the longest
/// single wait of a pass that is not a tool child (one HTTP request, 10 s for the whole of
/// it; one DNS look-up, dnspython's 5 s lifetime).
constexpr double kExitBound = 12.0;

/// The shared state, made once by morvane's initialisation: the exit signal (`event`, and
/// `closing` once exit has begun), per thread its monitor (`mine`), the threads inside the
/// system (`inside`: thread ident -> [depth, operation, daemon]), the deadlines of the tool
/// children they wait for (`children`), and the monitors to stop at exit.
py::object make_state();

/// Registers the exit hook and the fork handler of the process; morvane calls it once.
void install();

/// Whether the current thread should leave: the interpreter is exiting and this is a daemon
/// thread, or the monitor this thread runs for was stopped.
bool requested();

/// Waits up to `seconds` for the current thread's stop signal (its monitor's stop event,
/// which interpreter exit sets too, else the exit event); true when it came.
bool pause(double seconds);

/// The operation the current thread entered the system by ("EdgesController.add_edge_method"),
/// or "" outside any.
std::string current_operation();

/// Raises, naming `what`, when the current thread may start nothing more: the interpreter is
/// exiting and this is a daemon thread.
void refuse_when_exiting(py::handle what);

/// Makes interpreter exit stop `monitor` (set its stop event).
void stop_at_exit(py::handle monitor);

/// Runs `body` as the thread of `monitor`: the waits made meanwhile on this thread give up
/// once that monitor is stopped.
void as_monitor(py::handle monitor, const std::function<void()>& body);

namespace detail {
void run_inside(const std::string& operation, const std::function<void()>& body);
}  // namespace detail

/// Runs `body` as a call into the system named `operation`, and returns what it returns:
/// interpreter exit waits (bounded) for the thread to leave it, and a daemon thread that
/// arrives once exit has begun is refused.
template <typename Body>
auto inside(const std::string& operation, Body&& body) -> decltype(body()) {
    return held_call([&](const std::function<void()>& f) { detail::run_inside(operation, f); }, body);
}

/// Records, while it lives, that the current thread waits for a tool child until `deadline`
/// (time.monotonic seconds): interpreter exit waits for such a thread up to that deadline.
class Child {
public:
    explicit Child(double deadline);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

private:
    py::object children_;
    py::object ident_;
};

}  // namespace fenx::stopping
