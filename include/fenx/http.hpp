// The HTTP GET of the house, through the calling module's `requests`, and the test for the
// client's request-error family (connection failures, time-outs, rejected addresses, error
// statuses and, in current clients, bodies that are not JSON).
//
// The client's own time-out bounds each socket operation, not the request: a server that
// sends its body a byte at a time would hold the caller for as long as it likes. So the body
// is read here, one socket read at a time, each allowed only what is left of the request's
// time. That needs the body reader's read1 (urllib3 2.2 and later).
#pragma once

#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx::http {

namespace detail {

// The request's time is up: the client's own read time-out error.
[[noreturn]] inline void timed_out(py::handle requests, py::handle response, py::handle url, double timeout) {
    py::str text = py::str("{}: Read timed out. (read timeout={})").format(url, timeout);
    raise(requests.attr("exceptions").attr("ReadTimeout")(text, "request"_a = response.attr("request")));
}

// The body of a streamed `response`, read before `deadline`. Errors of the body reader come
// out as the client reports them when it reads the body itself: a time-out as a time-out,
// anything else as a connection error.
inline py::bytes read_body(py::handle requests, py::handle response, py::handle url, double timeout,
                           double deadline) {
    py::object raw = response.attr("raw");
    py::object reader_errors = import("urllib3.exceptions");
    py::list chunks;
    while (true) {
        const double left = deadline - monotonic();
        if (left <= 0) timed_out(requests, response, url, timeout);
        // None once the whole body is in and the connection went back to its pool.
        py::object connection = raw.attr("connection");
        if (!connection.is_none() && !connection.attr("sock").is_none()) {
            connection.attr("sock").attr("settimeout")(left);
        }
        py::object chunk;
        try {
            chunk = raw.attr("read1")(65536, "decode_content"_a = true);
        } catch (py::error_already_set& e) {
            if (e.matches(reader_errors.attr("ReadTimeoutError"))) timed_out(requests, response, url, timeout);
            if (!e.matches(reader_errors.attr("HTTPError"))) throw;
            raise(requests.attr("exceptions")
                      .attr("ConnectionError")(e.value(), "request"_a = response.attr("request")));
        }
        if (!truthy(chunk)) break;
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

}  // namespace detail

/// GET `url` with `headers` (a dict, or None for the client's defaults) within `timeout`
/// seconds for the whole request, body included; past it the client's ReadTimeout is raised.
/// A status of 400 to 599 raises the client's HTTPError. Returns the response with its
/// body read; certificates are verified (the client's default).
inline py::object get(const Module& home, py::handle url, py::handle headers, double timeout) {
    py::object requests = home("requests");
    const double deadline = monotonic() + timeout;
    py::object response =
        requests.attr("get")(url, "headers"_a = headers, "timeout"_a = timeout, "stream"_a = true);
    try {
        // Where the client keeps a body it has read, so that .json() and .text find it.
        response.attr("_content") = detail::read_body(requests, response, url, timeout, deadline);
        response.attr("_content_consumed") = true;
    } catch (py::error_already_set&) {
        response.attr("close")();
        throw;
    }
    response.attr("raise_for_status")();
    return response;
}

/// `except requests.exceptions.RequestException`, with the class the module sees.
inline bool is_request_error(const Module& home, py::error_already_set& e) {
    return e.matches(home("requests").attr("exceptions").attr("RequestException"));
}

}  // namespace fenx::http
