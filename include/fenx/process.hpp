// The one command runner: child processes through the calling module's `subprocess`, as an
// argument vector and never through a shell, so that a test which patches subprocess (or
// the module's own attribute) sees every command.
//
// Every child has a time limit: fenx.TOOL_TIMEOUT_S seconds (read at each run), or the
// caller's own. A tool that hangs must not hold the firewall lock, and with it every change in
// every process, for ever. Past the limit the child is killed, and the run ends as a failing
// exit status would: the caller takes its failure path for that command. Interpreter exit
// waits for a daemon thread's child up to that limit, and such a thread starts no new child
// once exit has begun (fenx/stopping.hpp).
#pragma once

#include "fenx/module.hpp"
#include "fenx/python.hpp"
#include "fenx/settings.hpp"
#include "fenx/stopping.hpp"

#include <csignal>
#include <initializer_list>
#include <utility>

namespace fenx::process {

/// What happens to a command's output streams.
enum class Output {
    kShown,     // both go to the service's own stdout and stderr
    kStdout,    // stdout is captured, stderr is shown
    kCaptured,  // both are captured
};

/// Command output as text that can always be printed and parsed: UTF-8, and a byte that is
/// not UTF-8 becomes U+FFFD instead of raising. None (a stream not captured) is "".
inline py::str decode(py::handle output) {
    if (output.is_none()) return py::str("");
    if (is_str(output)) return py::reinterpret_borrow<py::str>(output);
    return output.attr("decode")("utf-8", "replace");
}

/// A finished command.
class Completed {
public:
    explicit Completed(py::object process) : process_(std::move(process)) {}

    bool ok() const { return eq(status(), py::int_(0)); }
    py::object status() const { return process_.attr("returncode"); }
    // The captured streams as the tool wrote them (bytes), None when not captured.
    py::object out() const { return process_.attr("stdout"); }
    py::object err() const { return process_.attr("stderr"); }
    py::str out_text() const { return decode(out()); }
    py::str err_text() const { return decode(err()); }
    const py::object& process() const { return process_; }

private:
    py::object process_;
};

namespace detail {

// The run of a child killed at its time limit, as a failing exit status: the status of a
// SIGKILL, and a line saying so after what the child wrote to its error stream (or on the
// service's own, where the stream was not captured). A checked run raises
// CalledProcessError as for any failing status.
inline py::object killed(py::handle subprocess, py::error_already_set& e, py::handle argv, double limit,
                         bool check, bool captured) {
    py::object expired = e.value();
    py::str line = py::str("{} did not end within {} s and was killed\n").format(argv[py::int_(0)], limit);
    py::object stderr_ = expired.attr("stderr");
    if (captured) {
        py::bytes said = stderr_.is_none() ? py::bytes("") : py::bytes(stderr_);
        stderr_ = said + py::bytes(line.attr("encode")("utf-8"));
    } else {
        lookup("sys", "stderr").attr("write")(line);
    }
    py::int_ status(-SIGKILL);
    if (check) {
        raise(subprocess.attr("CalledProcessError")(status, argv, "output"_a = expired.attr("stdout"),
                                                    "stderr"_a = stderr_));
    }
    return subprocess.attr("CompletedProcess")(argv, status, expired.attr("stdout"), stderr_);
}

inline py::object run(const Module& home, py::handle argv, Output output, bool check,
                      py::handle input = py::handle(), py::handle timeout = py::handle()) {
    stopping::refuse_when_exiting(argv[py::int_(0)]);
    py::object subprocess = home("subprocess");
    const bool own_limit = timeout && !timeout.is_none();
    const double limit = own_limit ? PyFloat_AsDouble(timeout.ptr()) : settings::seconds("TOOL_TIMEOUT_S", false);
    if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    py::dict kwargs;
    if (check) kwargs["check"] = true;
    if (input) kwargs["input"] = input;
    kwargs["timeout"] = own_limit ? py::reinterpret_borrow<py::object>(timeout) : py::object(py::float_(limit));
    if (output == Output::kStdout) kwargs["stdout"] = subprocess.attr("PIPE");
    if (output == Output::kCaptured) kwargs["capture_output"] = true;
    stopping::Child child(monotonic() + limit);
    try {
        return subprocess.attr("run")(argv, **kwargs);
    } catch (py::error_already_set& e) {
        // A caller with a limit of its own reads the time-out itself.
        if (own_limit || !e.matches(subprocess.attr("TimeoutExpired"))) throw;
        return killed(subprocess, e, argv, limit, check, output == Output::kCaptured);
    }
}

}  // namespace detail

/// Runs `argv` and waits; the exit status is the caller's to read. A program that cannot be
/// started raises what subprocess raises (FileNotFoundError, PermissionError, ...). With a
/// `timeout` (seconds) of the caller's, a command still running after it is killed and
/// subprocess's TimeoutExpired raised; under the tool limit it ends as a failing status.
inline Completed run(const Module& home, py::handle argv, Output output = Output::kCaptured,
                     py::handle timeout = py::handle()) {
    return Completed(detail::run(home, argv, output, false, py::handle(), timeout));
}

/// Runs `argv`; a non-zero exit status raises subprocess's CalledProcessError.
inline Completed check(const Module& home, py::handle argv, Output output = Output::kShown) {
    return Completed(detail::run(home, argv, output, true));
}

/// Runs `argv` with `input` (bytes) on its standard input, as the restore tools read whole
/// tables and sets; a non-zero exit status raises subprocess's CalledProcessError.
inline Completed check_fed(const Module& home, py::handle argv, py::handle input, Output output = Output::kShown) {
    return Completed(detail::run(home, argv, output, true, input));
}

/// `except subprocess.CalledProcessError`, with the class the module sees.
inline bool is_process_error(const Module& home, py::error_already_set& e) {
    return e.matches(home("subprocess").attr("CalledProcessError"));
}

/// `except subprocess.TimeoutExpired`, with the class the module sees.
inline bool is_timeout(const Module& home, py::error_already_set& e) {
    return e.matches(home("subprocess").attr("TimeoutExpired"));
}

/// An argument vector built word by word.
class Argv {
public:
    Argv(std::initializer_list<const char*> words) { add(words); }

    Argv& add(py::handle word) {
        words_.append(word);
        return *this;
    }
    Argv& add(const char* word) {
        words_.append(py::str(word));
        return *this;
    }
    Argv& add(std::initializer_list<const char*> words) {
        for (const char* word : words) add(word);
        return *this;
    }
    // A flag and its value, always both.
    Argv& option(const char* flag, py::handle value) { return add(flag).add(value); }

    const py::list& list() const { return words_; }
    operator py::handle() const { return words_; }

private:
    py::list words_;
};

}  // namespace fenx::process
