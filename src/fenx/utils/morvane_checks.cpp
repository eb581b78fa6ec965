// Utils: the address checks, the port probe, name resolution and the peer tokens. None of
// them touches a file or the firewall.
#include "morvane_parts.hpp"

namespace fenx::morvane {

// Answers small network questions through Python's own socket and secrets modules, fetched from
// the module at each call. The functions share no state and do not call each other. Expected
// failures become a plain result (False, None or an empty list), while other errors propagate to
// the caller.
py::object is_valid_ipv4(py::object host) {
    py::object socket = home("socket");
    try {
        socket.attr("inet_pton")(socket.attr("AF_INET"), host);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_ip_address(py::object ip) {
    try {
        home("socket").attr("inet_aton")(ip);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_port(py::object ip, py::object port) {
    py::object socket = home("socket");
    py::object probe = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    Closing closing(probe.attr("close"));
    probe.attr("settimeout")(0.5);
    // connect_ex returns an error number where connect would raise, so a refused or timed-out
    // connection ends as None; a name that does not resolve still raises.
    py::object code = probe.attr("connect_ex")(py::make_tuple(py::str(ip), port));
    closing.close();
    if (eq(code, py::int_(0))) return py::make_tuple(py::str(ip), port);
    return py::none();
}

py::object get_ip(py::object domain) {
    py::list addresses;
    if (eq(domain, py::str(""))) return addresses;
    py::object socket = home("socket");
    py::object results;
    try {
        results = socket.attr("getaddrinfo")(domain, py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(socket.attr("gaierror"))) throw;
        return addresses;
    }
    for (py::handle result : results) {
        // Each result is (family, type, proto, canonname, sockaddr), so [4][0] is the address
        // text. With no socket type requested, one address can appear several times.
        if (eq(result[py::int_(0)], socket.attr("AF_INET"))) addresses.append(result[py::int_(4)][py::int_(0)]);
    }
    return addresses;
}

py::object token_generator(py::object n) {
    // A token is a peer's credential: every character comes from the system's CSPRNG.
    py::object choice = home("secrets").attr("choice");
    py::object string = home("string");
    py::object alphabet = string.attr("ascii_lowercase") + string.attr("ascii_uppercase") + string.attr("digits");
    py::list drawn;
    // A zero or negative n draws nothing and yields an empty token.
    for (py::handle ignored : builtin("range")(n)) {
        (void)ignored;
        drawn.append(choice(alphabet));
    }
    return py::str("").attr("join")(drawn);
}

}  // namespace fenx::morvane
