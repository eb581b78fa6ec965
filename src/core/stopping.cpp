// How every thread inside the system gets out of it in time when the interpreter exits
// (fenx/stopping.hpp).
#include "fenx/stopping.hpp"

namespace fenx::stopping {

namespace {

constexpr const char* kStateModule = "fenx.utils.morvane";

// How often interpreter exit looks whether the threads it waits for have left.
constexpr double kExitPoll = 0.005;

// The shared state, or None before morvane has made it. Read from sys.modules alone: on the
// way into an operation no Python code may run before the thread is recorded, and an import
// could run some.
py::object state_or_none() {
    PyObject* module = PyImport_GetModule(py::str(kStateModule).ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object owned = py::reinterpret_steal<py::object>(module);
    return py::getattr(owned, "_exit", py::none());
}

py::object state() {
    py::object exit = state_or_none();
    if (exit.is_none()) raise(PyExc_RuntimeError, py::str("fenx.utils.morvane is not loaded"));
    return exit;
}

py::int_ current_ident() { return py::int_(PyThread_get_thread_ident()); }

// Whether the thread `ident` is one the interpreter does not join at exit: any thread but the
// main one that threading does not know as a non-daemon thread (a thread started outside
// threading counts as a daemon, as threading itself takes it). Cached in the thread's entry
// of `inside`, when it has one.
bool is_daemon(py::handle exit, py::handle ident, py::handle entry) {
    if (eq(ident, exit.attr("main"))) return false;
    if (entry && !entry[py::int_(2)].is_none()) return truthy(entry[py::int_(2)]);
    py::object thread = py::getattr(import("threading"), "_active", py::dict()).attr("get")(ident);
    const bool daemon = thread.is_none() || truthy(thread.attr("daemon"));
    if (entry) entry[py::int_(2)] = py::bool_(daemon);
    return daemon;
}

// The current thread's entry of `inside`, or a null handle outside the system.
py::handle own_entry(py::handle exit) {
    PyObject* entry = PyDict_GetItemWithError(exit.attr("inside").ptr(), current_ident().ptr());
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return entry;
}

// Whether the interpreter is exiting and the current thread is one it would not wait for.
bool exiting_daemon(py::handle exit) {
    return truthy(exit.attr("closing")) && is_daemon(exit, current_ident(), own_entry(exit));
}

// The monitor whose thread this is, or None.
py::object own_monitor(py::handle exit) { return py::getattr(exit.attr("mine"), "monitor", py::none()); }

// The exit hook: raises the exit signal, stops every monitor, then waits for the daemon
// threads inside the system to leave (see the header for how long).
py::object at_exit() {
    py::object exit = state();
    exit.attr("closing") = true;
    exit.attr("event").attr("set")();
    for (py::handle monitor : py::list(exit.attr("monitors"))) monitor.attr("stop_flag").attr("set")();
    py::int_ current = current_ident();
    py::object sleep = lookup("time", "sleep");
    const double deadline = monotonic() + kExitBound;
    while (true) {
        bool waiting = false;
        double until = deadline;
        py::dict children = exit.attr("children");
        for (auto item : py::dict(exit.attr("inside"))) {
            if (eq(item.first, current) || !is_daemon(exit, item.first, item.second)) continue;
            waiting = true;
            py::object child = children.attr("get")(item.first);
            // A second for the kill and the reaping that follow a child's time-out.
            if (!child.is_none()) until = std::max(until, PyFloat_AsDouble(child.ptr()) + 1.0);
        }
        if (!waiting || monotonic() >= until) break;
        sleep(kExitPoll);
    }
    return py::none();
}

// A forked child has only the thread that forked, which became its main thread: nothing the
// parent's threads were doing is the child's to wait for.
py::object after_fork_in_child() {
    py::object exit = state_or_none();
    if (exit.is_none()) return py::none();
    py::int_ current = current_ident();
    py::dict inside;
    py::object own = py::dict(exit.attr("inside")).attr("get")(current);
    if (!own.is_none()) inside[current] = own;
    exit.attr("inside") = inside;
    exit.attr("children") = py::dict();
    exit.attr("monitors") = py::list();
    exit.attr("main") = current;
    return py::none();
}

}  // namespace

py::object make_state() {
    return lookup("types", "SimpleNamespace")("event"_a = lookup("threading", "Event")(), "closing"_a = false,
                                              "mine"_a = lookup("threading", "local")(), "inside"_a = py::dict(),
                                              "children"_a = py::dict(), "monitors"_a = py::list(),
                                              "main"_a = lookup("threading", "main_thread")().attr("ident"));
}

void install() {
    py::object threading = import("threading");
    py::object hook = py::cpp_function(&at_exit, py::name("_fenx_at_exit"));
    py::object early = py::getattr(threading, "_register_atexit", py::none());
    if (early.is_none()) {
        lookup("atexit", "register")(hook);
    } else {
        early(hook);
    }
    lookup("os", "register_at_fork")("after_in_child"_a =
                                         py::cpp_function(&after_fork_in_child, py::name("_fenx_after_fork")));
}

bool requested() {
    py::object exit = state();
    if (exiting_daemon(exit)) return true;
    py::object monitor = own_monitor(exit);
    return !monitor.is_none() && truthy(monitor.attr("stop_flag").attr("is_set")());
}

bool pause(double seconds) {
    py::object exit = state();
    py::object monitor = own_monitor(exit);
    py::object event = monitor.is_none() ? exit.attr("event") : monitor.attr("stop_flag");
    return truthy(event.attr("wait")(seconds));
}

std::string current_operation() {
    py::object exit = state_or_none();
    if (exit.is_none()) return "";
    py::handle entry = own_entry(exit);
    if (!entry) return "";
    return py::str(entry[py::int_(1)]);
}

void refuse_when_exiting(py::handle what) {
    py::object exit = state_or_none();
    if (exit.is_none() || !exiting_daemon(exit)) return;
    raise(PyExc_RuntimeError,
          py::str("The interpreter is exiting: {} not started on a daemon thread").format(what));
}

void stop_at_exit(py::handle monitor) {
    py::object exit = state();
    py::list kept;
    for (py::handle known : py::list(exit.attr("monitors"))) {
        if (!truthy(known.attr("stop_flag").attr("is_set")()) && !known.is(monitor)) kept.append(known);
    }
    kept.append(monitor);
    exit.attr("monitors") = kept;
}

void as_monitor(py::handle monitor, const std::function<void()>& body) {
    py::object mine = state().attr("mine");
    py::object before = py::getattr(mine, "monitor", py::none());
    mine.attr("monitor") = monitor;
    finally_call(body, [&] { mine.attr("monitor") = before; });
}

namespace detail {

void run_inside(const std::string& operation, const std::function<void()>& body) {
    py::object exit = state_or_none();
    if (exit.is_none()) return body();
    py::dict inside = exit.attr("inside");
    py::int_ ident = current_ident();
    if (PyDict_Contains(inside.ptr(), ident.ptr()) == 1) return body();
    // Recorded first, with nothing but dictionary work, so that exit waits for this thread
    // from its first step in our frames.
    py::list entry = list_of(1, py::str(operation), py::none());
    inside[ident] = entry;
    finally_call(
        [&] {
            if (truthy(exit.attr("closing")) && is_daemon(exit, ident, entry)) {
                raise(PyExc_RuntimeError,
                      py::str("The interpreter is exiting: {} not run on a daemon thread").format(operation));
            }
            body();
        },
        [&] {
            if (PyDict_DelItem(inside.ptr(), ident.ptr()) != 0) PyErr_Clear();
        });
}

}  // namespace detail

Child::Child(double deadline) {
    py::object exit = state_or_none();
    if (exit.is_none()) return;
    children_ = exit.attr("children");
    ident_ = current_ident();
    children_[ident_] = py::float_(deadline);
}

Child::~Child() {
    if (!children_) return;
    if (PyDict_DelItem(children_.ptr(), ident_.ptr()) != 0) PyErr_Clear();
}

}  // namespace fenx::stopping
