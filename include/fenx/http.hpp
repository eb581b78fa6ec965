// The HTTP GET of the house, through the calling module's `requests`, and the test for the
// client's request-error family (connection failures, time-outs, rejected addresses, error
// statuses and, in current clients, bodies that are not JSON).
#pragma once

#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx::http {

/// GET `url` with `headers` (a dict, or None for the client's defaults) and a connect and
/// read time-out of `timeout` seconds; a status of 400 to 599 raises the client's HTTPError.
/// Returns the response; certificates are verified (the client's default).
inline py::object get(const Module& home, py::handle url, py::handle headers, double timeout) {
    py::object response = home("requests").attr("get")(url, "headers"_a = headers, "timeout"_a = timeout);
    response.attr("raise_for_status")();
    return response;
}

/// `except requests.exceptions.RequestException`, with the class the module sees.
inline bool is_request_error(const Module& home, py::error_already_set& e) {
    return e.matches(home("requests").attr("exceptions").attr("RequestException"));
}

}  // namespace fenx::http
