// The Python vocabulary of the house: modules and attributes looked up when an operation
// runs, printing through the interpreter, Python truth and equality, and raising or
// catching exactly as Python code would.
//
// Errors are always Python exceptions. Raise through the interpreter (`raise` below, with a
// PyExc_* type or an exception object), never with pybind11's C++ exception types such as
// py::value_error: the `except Exception` emulation of the house (`is_exception`) only sees
// py::error_already_set, so those would slip past every handler. And never `.cast<T>()` an
// object from outside (a record field, a parsed file, a patched tool's result): a value of
// the wrong kind would surface as pybind11's "Unable to cast" RuntimeError in place of the
// caller's own exception. Use the interpreter's operations (`truthy`, `contains`,
// `py::int_(value)`, comparisons), which raise what Python raises.
//
// Every printed or logged line is one whole template, `py::str("... {} ...").format(...)`,
// so that each message of the system can be found by searching for its text.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace fenx {

namespace py = pybind11;
using namespace pybind11::literals;

// Imported on every call: sys.modules makes this a dictionary lookup, and nothing is
// cached across interpreter lifetimes or hidden from a test that patches a module.
inline py::module_ import(const char* name) { return py::module_::import(name); }

inline py::object lookup(const char* module, const char* name) { return import(module).attr(name); }

inline py::object builtin(const char* name) { return lookup("builtins", name); }

// time.monotonic(): the clock of every deadline and bound, the interpreter's own.
inline double monotonic() { return PyFloat_AsDouble(lookup("time", "monotonic")().ptr()); }

// print(*args, **kwargs) of the interpreter, so that captured or redirected stdout sees it.
// Not named print: pybind11's own print would make every unqualified call ambiguous.
template <typename... Args>
inline void say(Args&&... args) {
    builtin("print")(std::forward<Args>(args)...);
}

// Python's truth value. pybind11's operator bool only tests for a null pointer.
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline bool eq(py::handle a, py::handle b) { return a.equal(b); }

inline bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

// Whether `test` holds for every character of the text `text`, in order; it stops at the
// first that fails. The characters are read from the text's own storage, so the checks of
// names and rule texts see exactly what a tool or a file name would get.
template <typename Test>
inline bool all_chars(py::handle text, Test&& test) {
    PyObject* object = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    const int kind = PyUnicode_KIND(object);
    const void* data = PyUnicode_DATA(object);
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (!test(PyUnicode_READ(kind, data, i))) return false;
    }
    return true;
}

inline bool is_ascii_alnum(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `item in container`, raising what Python raises (pybind11's contains() would turn a
// __contains__ result that has no truth value into a cast error).
inline bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Raise an exception object, as `raise exc` would.
[[noreturn]] inline void raise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// `raise type(message)` for a built-in exception type (PyExc_ValueError, ...).
[[noreturn]] inline void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// A new exception object of a built-in type, to return or to raise later.
inline py::object error(PyObject* type, py::handle message) {
    return py::reinterpret_borrow<py::object>(type)(message);
}

// True when the caught error is an instance of `module`.`name`.
inline bool matches(py::error_already_set& e, const char* module, const char* name) {
    return e.matches(lookup(module, name));
}

// `except Exception`: true for ordinary errors; KeyboardInterrupt and SystemExit must be
// rethrown by the caller.
inline bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// str(exc) of a caught error, the description that report lines end with.
inline py::str describe(py::error_already_set& e) { return py::str(e.value()); }

/// Runs `body` through `hold`, which calls the callable it is given once (inside a lock's
/// hold, say) and returns nothing, and returns what `body` returned: so that a runner behind
/// a `std::function<void()>` serves bodies of any result.
template <typename Hold, typename Body>
auto held_call(Hold&& hold, Body&& body) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        hold(body);
    } else {
        std::optional<Result> result;
        hold([&] { result.emplace(body()); });
        return std::move(*result);
    }
}

namespace detail {

// Runs `body`; when it raises, runs `cleanup` once and lets the error go on. The first error
// stands: an error of `cleanup` itself becomes its context (the chain the traceback shows),
// keeping what the first error already had there. A C++ error other than the interpreter's
// (a pybind11 cast, say) gets the same cleanup, so that no lock stays held behind it.
template <typename Body, typename Cleanup>
auto cleaned_after_error(Body& body, Cleanup& cleanup) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& first) {
        try {
            cleanup();
        } catch (py::error_already_set& second) {
            if (!second.matches(PyExc_Exception)) throw;
            PyObject* earlier = PyException_GetContext(first.value().ptr());
            if (earlier != nullptr) PyException_SetContext(second.value().ptr(), earlier);
            PyException_SetContext(first.value().ptr(), second.value().inc_ref().ptr());
        }
        throw;
    } catch (const std::exception&) {
        try {
            cleanup();
        } catch (py::error_already_set& second) {
            if (!second.matches(PyExc_Exception)) throw;
        }
        throw;
    }
}

}  // namespace detail

// `try: return body() finally: cleanup()` for the errors of the interpreter: `cleanup` runs
// exactly once, after `body` returns or raises. After an error of `body` that error goes on
// (see detail::cleaned_after_error); after a clean `body` an error of `cleanup` propagates, as
// a finally clause's would.
template <typename Body, typename Cleanup>
auto finally_call(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        detail::cleaned_after_error(body, cleanup);
        cleanup();
    } else {
        auto result = detail::cleaned_after_error(body, cleanup);
        cleanup();
        return result;
    }
}

/// `f`, a function or a lambda of fixed parameters, wrapped with the same parameters and
/// result: each call runs through `around`, which is handed the call itself (a callable of no
/// arguments) and returns what it returns. How a lock or a guard is put around an operation
/// that a class builder then registers under the original's signature.
template <typename Around, typename R, typename... A>
auto wrapped(Around around, R (*f)(A...)) {
    return [around, f](A... args) -> R { return around([&]() -> R { return f(std::forward<A>(args)...); }); };
}

namespace detail {

template <typename Around, typename F, typename R, typename C, typename... A>
auto wrapped_call(Around around, F f, R (C::*)(A...) const) {
    return [around, f = std::move(f)](A... args) -> R {
        return around([&]() -> R { return f(std::forward<A>(args)...); });
    };
}

}  // namespace detail

template <typename Around, typename F, typename = decltype(&std::decay_t<F>::operator())>
auto wrapped(Around around, F f) {
    return detail::wrapped_call(std::move(around), std::move(f), &std::decay_t<F>::operator());
}

/// Closes a file, socket or descriptor on every path, as a `with` block would: `close()` on
/// the normal path, where a failure to close is the caller's error; when the scope is left by
/// an error, the destructor closes and that error stands (a failure to close then is dropped).
/// `close` is the closing callable (file.close, os.close), `argument` what it takes, if any.
class Closing {
public:
    explicit Closing(py::object close, py::object argument = py::object())
        : close_(std::move(close)), argument_(std::move(argument)) {}
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing() {
        if (!close_) return;
        try {
            call();
        } catch (py::error_already_set&) {
            // The error that left the scope is the one the caller sees.
        }
    }

    void close() { call(); }

private:
    // Calls the closer once: it is moved out, so nothing closes twice.
    void call() {
        py::object close = std::move(close_);
        if (argument_) {
            close(argument_);
        } else {
            close();
        }
    }

    py::object close_;
    py::object argument_;
};

// A list of arguments from anything Python can hold: the argument vectors of commands.
template <typename... Args>
inline py::list list_of(Args&&... items) {
    py::list out;
    (out.append(std::forward<Args>(items)), ...);
    return out;
}

// `build(**item)`: every key of a parsed JSON object as a keyword; anything but a dict is
// refused with the TypeError the interpreter gives.
inline py::object call_with_keywords(py::handle build, py::handle item) {
    if (!PyDict_Check(item.ptr())) {
        raise(PyExc_TypeError,
              py::str("argument after ** must be a mapping, not {}").format(Py_TYPE(item.ptr())->tp_name));
    }
    return build(**py::reinterpret_borrow<py::dict>(item));
}

// `first, second = value`: the two items of any iterable, raising what the interpreter's
// unpacking raises for another count or for a value that cannot be iterated.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
        raise(PyExc_TypeError, py::str("cannot unpack non-iterable {} object").format(type->tp_name));
    }
    py::object iterator = builtin("iter")(value);
    py::object items[3];
    int count = 0;
    for (; count < 3; ++count) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[count] = py::reinterpret_steal<py::object>(item);
    }
    if (count < 2) {
        raise(PyExc_ValueError, py::str("not enough values to unpack (expected 2, got {})").format(count));
    }
    if (count > 2) raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
    return {items[0], items[1]};
}

}  // namespace fenx
