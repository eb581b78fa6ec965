// Logging through the calling module's `logging`: the named stream loggers of the snippet
// managers, and error lines on the root logger.
//
// A stream logger has a handler of its own on standard error and does not propagate, so its
// lines appear exactly once, in its own format, whatever the host configures on the root
// logger. Tests therefore read them from the handler's stream, not through the root logger.
#pragma once

#include "fenx/class_builder.hpp"
#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx::logs {

constexpr const char* kStreamFormat = "%(levelname)s:%(name)s: %(message)s";

/// The pieces of a named stream logger, which the snippet managers keep as class attributes.
struct StreamLogger {
    py::object handler;
    py::object formatter;
    py::object logger;
};

/// Sets up the process-wide logger `name` in this order: a stream handler on standard error,
/// its formatter, the logger at level INFO with that one handler, propagation off. Done once,
/// while a module is initialised (so it takes the `logging` the module publishes, the module
/// itself not being importable yet): a second call would give the logger a second handler.
inline StreamLogger stream_logger(py::handle logging, const char* name) {
    StreamLogger made;
    made.handler = logging.attr("StreamHandler")();
    made.formatter = logging.attr("Formatter")(kStreamFormat);
    made.handler.attr("setFormatter")(made.formatter);
    made.logger = logging.attr("getLogger")(name);
    made.logger.attr("setLevel")(logging.attr("INFO"));
    made.logger.attr("addHandler")(made.handler);
    made.logger.attr("propagate") = py::bool_(false);
    return made;
}

/// The class attributes `handler`, `formatter` and `logger`, in that order.
inline ClassBuilder& add_attributes(ClassBuilder& builder, const StreamLogger& made) {
    return builder.attr("handler", made.handler).attr("formatter", made.formatter).attr("logger", made.logger);
}

/// `logging.error(message)`: a line on the root logger, which the host's configuration shows.
inline void root_error(const Module& home, py::handle message) { home("logging").attr("error")(message); }

}  // namespace fenx::logs
