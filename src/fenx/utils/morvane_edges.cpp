// Utils: the stored edges' hosts into set "edges" and the "edges" set entry of an ipset list
// file, the edges file of a mode, and the empty edges file.
#include "morvane_parts.hpp"

namespace fenx::morvane {

py::object get_edge_file_path(py::object mode) {
    py::object u = utils();
    return mode::is_vod(mode) ? u.attr("edgesvod") : u.attr("edges");
}

py::object add_edge_rules(py::object mode) {
    py::object u = utils();
    py::object edges = read_json(home, u.attr("get_edge_file_path")(mode));
    py::object path = mode::is_vod(mode) ? u.attr("vodjson") : u.attr("ipsetlist");
    if (py::len(edges) == 0) return py::none();

    py::object document = read_json(home, path);
    EntryMembers recorded(document, py::str("edges"), EntryMembers::Keys::kRequired, path);
    for (py::handle edge : edges) {
        // An edge is one host: a stored host that is no address (a name, a network) is
        // left out of the set and the file.
        py::object host = ipset::kept_member(edge["host"], ipset::Members::kSingleAddress);
        if (host.is_none()) continue;
        constexpr ipset::Manner shown{process::Output::kShown, false};
        ipset::create(home, "edges", {"hash:net", "-exist"}, shown);
        ipset::add(home, ipset::Add::kAdd, "edges", host, {"-exist"}, shown);
        recorded.add(host);
    }
    write_atomic(home, path, json_indented(home, document));
    return py::none();
}

py::object addEdgesJson() {
    try {
        py::object path = utils().attr("edges");
        if (exists(home, path)) {
            say("edges.json encontrado.");
            return py::none();
        }
        write_atomic(home, path, py::str("[]"));
        say("Arquivo edges.json criado e conteúdo adicionado com sucesso.");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(py::str("Ocorreu um erro: {}").format(describe(e)));
    }
    return py::none();
}

// Compares the stored edges with the "edges" entries nested in each set entry and keeps
// nothing: it reads, reports read failures and leaves every file and set as it was.
py::object addEdgesRules(py::object mode) {
    py::object u = utils();
    try {
        py::object edges = read_json(home, u.attr("get_edge_file_path")(mode));
        if (!truthy(edges)) return py::none();
        py::object document = read_json(home, u.attr("ipsetlist"));
        for (py::handle entry : document["list"]) {
            py::list hosts;
            py::dict ports;
            py::list nested;
            if (contains(entry, py::str("list"))) {
                for (py::handle inner : entry["list"]) {
                    if (eq(inner.attr("get")("name"), py::str("edges"))) nested.append(inner);
                }
            }
            for (py::handle edge : edges) {
                bool known_host = false;
                bool known_port = false;
                for (py::handle inner : nested) {
                    known_host = known_host || contains(inner["values"], edge["host"]);
                    for (py::handle port_entry : inner["ssh"]) {
                        known_port = known_port || eq(port_entry["dstport"], edge["port"]);
                    }
                }
                if (!known_host) hosts.append(edge["host"]);
                if (!known_port) ports[edge["port"]] = accept_tcp(edge["port"]);
            }
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            say(py::str("File not found: {}").format(u.attr("ipsetlist")));
        } else if (is_exception(e)) {
            say(py::str("An unexpected error occurred: {}").format(describe(e)));
        } else {
            throw;
        }
    }
    return py::none();
}

}  // namespace fenx::morvane
