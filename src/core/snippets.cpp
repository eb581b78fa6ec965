// The two snippet managers: the file formats, the plain-name test, the still-used test of an
// upstream snippet, and nginx's test and reload. The managers are classes of class
// operations: every directory, the port, the logger, sanitize_ip and reload_nginx are read
// through the class the operation was called on.
#include "fenx/snippets.hpp"

#include "fenx/class_builder.hpp"
#include "fenx/files.hpp"
#include "fenx/logging.hpp"
#include "fenx/module.hpp"
#include "fenx/process.hpp"
#include "fenx/python.hpp"

namespace fenx::snippets {

namespace {

/// A name the snippets may carry: one or more ASCII letters, digits, "-", "_" and ".",
/// neither "." nor "..". Tested on the whole text and on ASCII alone, so that no line
/// break, blank, brace, semicolon or path separator reaches a file name or nginx.
bool is_plain_name(const py::str& name) {
    const size_t length = py::len(name);
    if (length == 0) return false;
    bool only_dots = true;
    const bool allowed = all_chars(name, [&](Py_UCS4 c) {
        if (c != '.') only_dots = false;
        return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
    });
    return allowed && !(only_dots && length <= 2);
}

/// The address with every "." replaced by "_": the name of its nginx upstream block.
py::str sanitize(py::handle ip) { return ip.attr("replace")(".", "_"); }

// Where the upstream snippet of an address stands, in the class's directory.
py::str upstream_path(py::handle cls, py::handle ip) {
    return py::str("{}/upstream-{}.conf").format(cls.attr("NGINX_UP_DIR"), ip);
}

// Where the location snippet of an edge name stands, in the class's directory.
py::str location_path(py::handle cls, py::handle name) {
    return py::str("{}/{}.conf").format(cls.attr("NGINX_LOC_DIR"), name);
}

// The upstream block of an address: its health-check server at `port`.
py::str upstream_text(py::handle sanitized, py::handle ip, py::handle port) {
    return py::str("upstream edge_{} {{\n    server {}:{};\n}}\n").format(sanitized, ip, port);
}

// The location that proxies an edge's health path to its address's upstream block.
py::str location_text(py::handle name, py::handle sanitized) {
    return py::str("location /edge/{}/ {{\n    proxy_pass http://edge_{}/varko/doctor;\n}}\n")
        .format(name, sanitized);
}

/// Tests nginx's configuration and, when it passes, reloads nginx; logs the outcome on the
/// class's logger and returns normally either way. The reload's output is not captured, so
/// its failure line ends with the prefix. A command that outlives the module's
/// NGINX_TIMEOUT is killed and fails the same way, its line saying that it timed out.
void reload(const Module& home, py::handle cls) {
    py::object logger = cls.attr("logger");
    py::object limit = home("NGINX_TIMEOUT");
    py::object failure;
    try {
        process::Completed test =
            process::run(home, process::Argv{"nginx", "-t"}, process::Output::kCaptured, limit);
        if (test.ok()) {
            process::Completed reloaded =
                process::run(home, process::Argv{"nginx", "-s", "reload"}, process::Output::kShown, limit);
            if (reloaded.ok()) {
                logger.attr("info")("Nginx configuration validated and reloaded successfully.");
                return;
            }
            test = reloaded;
        }
        failure = test.err_text().attr("strip")();
    } catch (py::error_already_set& e) {
        if (!process::is_timeout(home, e)) throw;
        failure = describe(e);
    }
    logger.attr("error")(py::str("Failed to validate/reload Nginx: {}").format(failure));
}

/// Whether another edge still needs the upstream snippet of `ip`: a record of the edges file
/// at `edges_path` with that host and another name. A file that cannot be opened, read or
/// parsed holds no records; records that are not objects with "host" (and, once the host
/// matched, "name") raise what the interpreter raises.
bool still_used(const Module& home, py::handle edges_path, py::handle name, py::handle ip) {
    py::object records;
    try {
        records = home("json").attr("loads")(read_text(edges_path));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return false;
    }
    for (py::handle record : records) {
        if (eq(record["host"], ip) && !eq(record["name"], name)) return true;
    }
    return false;
}

/// True when `ip` may stand in a snippet's file name and text. Addresses come from stored
/// records too, not only from checked requests; one that is no IPv4 address is logged.
bool usable_address(const Module& home, py::handle cls, py::handle name, py::handle ip) {
    if (truthy(home("Utils").attr("is_valid_ipv4")(ip))) return true;
    cls.attr("logger").attr("error")(
        py::str("Invalid IPv4 address for edge {}: {}").format(name, builtin("repr")(ip)));
    return false;
}

/// Deletes `path`; false when there was nothing to delete. Any other failure raises.
bool remove_file(const Module& home, py::handle path) {
    try {
        home("os").attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return false;
    }
    return true;
}

/// Writes the two snippets of the edge `name` at `ip`: the upstream snippet only where
/// nothing stands at its path (a link, dangling or not, is something), the location
/// snippet always.
void add(const Module& home, const Manner& manner, py::handle cls, py::handle name, py::handle ip) {
    py::str name_text = builtin("str")(name);
    if (!is_plain_name(name_text)) return;
    if (!usable_address(home, cls, name_text, ip)) return;
    py::object makedirs = home("os").attr("makedirs");
    makedirs(cls.attr("NGINX_UP_DIR"), "exist_ok"_a = true);
    makedirs(cls.attr("NGINX_LOC_DIR"), "exist_ok"_a = true);
    py::object sanitized = cls.attr("sanitize_ip")(ip);
    py::str upstream = upstream_path(cls, ip);
    py::str location = location_path(cls, name_text);
    py::object logger = cls.attr("logger");
    if (!lexists(home, upstream)) {
        write_atomic(home, upstream, upstream_text(sanitized, ip, py::str(cls.attr("DEFAULT_PORT"))), kPublicMode,
                     manner.sync);
        if (manner.log_upstream_written) {
            logger.attr("info")(py::str("Upstream for address {} created successfully.").format(ip));
        }
    }
    write_atomic(home, location, location_text(name_text, sanitized), kPublicMode, manner.sync);
    logger.attr("info")(py::str("Location for edge domain {} created successfully.").format(name_text));
    if (manner.reload_after_change) cls.attr("reload_nginx")();
}

/// Deletes the location snippet of `name` and, unless another edge of the edges file still
/// needs it, the upstream snippet of `ip`.
void remove(const Module& home, const Manner& manner, py::handle cls, py::handle name, py::handle ip,
            py::handle edges_path) {
    py::str name_text = builtin("str")(name);
    if (!is_plain_name(name_text)) return;
    py::object logger = cls.attr("logger");
    const bool removed = remove_file(home, location_path(cls, name_text));
    if (manner.log_removals) {
        if (removed) {
            logger.attr("info")(py::str("Location for edge {} removed successfully.").format(name_text));
        } else {
            logger.attr("error")(py::str("Location not found: {}").format(name_text));
        }
    }
    if (usable_address(home, cls, name_text, ip) && !still_used(home, edges_path, name, ip)) {
        py::str upstream = upstream_path(cls, ip);
        const bool gone = remove_file(home, upstream);
        if (manner.log_removals) {
            if (gone) {
                logger.attr("info")(py::str("Upstream for address {} removed successfully.").format(ip));
            } else {
                logger.attr("error")(py::str("Upstream not found: {}").format(upstream));
            }
        }
    }
    if (manner.reload_after_change) cls.attr("reload_nginx")();
}

}  // namespace

py::object build_manager(py::module_ m, const char* class_name, const char* logger_name, Module home,
                         Manner manner) {
    m.attr("NGINX_TIMEOUT") = py::int_(kNginxTimeout);
    ClassBuilder builder(m, class_name);
    builder.attr("NGINX_UP_DIR", py::str(kUpstreamDir))
        .attr("NGINX_LOC_DIR", py::str(kLocationDir))
        .attr("DEFAULT_PORT", py::int_(kHealthPort));
    logs::add_attributes(builder, logs::stream_logger(m.attr("logging"), logger_name))
        .def_static(
            "sanitize_ip", [](py::object ip) -> py::object { return sanitize(ip); }, py::arg("ip"),
            "Returns the address with its dots as underscores, for an upstream name.")
        .def_class(
            "reload_nginx",
            [home](py::object cls) {
                reload(home, cls);
                return py::none();
            },
            "Tests the nginx configuration, reloads nginx and logs the outcome.")
        .def_class(
            "add_edge",
            [home, manner](py::object cls, py::object name, py::object ip) {
                add(home, manner, cls, name, ip);
                return py::none();
            },
            py::arg("cls"), py::arg("name"), py::arg("ip"),
            "Writes the upstream and location snippets of one edge and reloads nginx.")
        .def_class(
            "remove_edge",
            [home, manner](py::object cls, py::object name, py::object ip, py::object edges_path) {
                remove(home, manner, cls, name, ip, edges_path);
                return py::none();
            },
            py::arg("cls"), py::arg("name"), py::arg("ip"), py::arg("edges_path"),
            "Deletes the location snippet of one edge, and its upstream snippet when no other edge uses it, and "
            "reloads nginx.");
    return builder.build();
}

void sync_directories(const Module& home, py::handle cls) {
    for (const char* attribute : {"NGINX_UP_DIR", "NGINX_LOC_DIR"}) {
        py::object directory = cls.attr(attribute);
        if (truthy(home("os").attr("path").attr("isdir")(directory))) sync_directory(home, directory);
    }
}

}  // namespace fenx::snippets
