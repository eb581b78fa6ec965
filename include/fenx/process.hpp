// The one command runner: child processes through the calling module's `subprocess`, as an
// argument vector and never through a shell, so that a test which patches subprocess (or
// the module's own attribute) sees every command.
#pragma once

#include "fenx/module.hpp"
#include "fenx/python.hpp"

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

inline py::object run(const Module& home, py::handle argv, Output output, bool check,
                      py::handle input = py::handle(), py::handle timeout = py::handle()) {
    py::object subprocess = home("subprocess");
    py::dict kwargs;
    if (check) kwargs["check"] = true;
    if (input) kwargs["input"] = input;
    if (timeout) kwargs["timeout"] = timeout;
    if (output == Output::kStdout) kwargs["stdout"] = subprocess.attr("PIPE");
    if (output == Output::kCaptured) kwargs["capture_output"] = true;
    return subprocess.attr("run")(argv, **kwargs);
}

}  // namespace detail

/// Runs `argv` and waits; the exit status is the caller's to read. A program that cannot be
/// started raises what subprocess raises (FileNotFoundError, PermissionError, ...). With a
/// `timeout` (seconds), a command still running after it is killed and subprocess's
/// TimeoutExpired raised.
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
