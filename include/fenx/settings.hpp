// The package's settings: attributes of `fenx` that a host may change at run time, read each
// time they are used.
#pragma once

#include "fenx/python.hpp"

#include <cmath>

namespace fenx::settings {

/// The setting `fenx.<name>`, a finite number of seconds: more than 0, or 0 too where
/// `zero_allowed`. Anything else raises a ValueError (a TypeError for a value that is no
/// number) naming the setting, before anything is waited for or run.
inline double seconds(const char* name, bool zero_allowed) {
    py::object value = lookup("fenx", name);
    const bool number = PyNumber_Check(value.ptr()) && !is_str(value);
    double seconds = number ? PyFloat_AsDouble(value.ptr()) : -1.0;
    if (number && seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const bool valid = number && std::isfinite(seconds) && (zero_allowed ? seconds >= 0 : seconds > 0);
    if (!valid) {
        raise(number ? PyExc_ValueError : PyExc_TypeError,
              py::str("fenx.{} must be a finite number of seconds{}: {!r}")
                  .format(name, zero_allowed ? " (0 or more)" : " (more than 0)", value));
    }
    return seconds;
}

}  // namespace fenx::settings
