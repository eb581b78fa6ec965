// Utils: the stored peers' addresses and ports into the "peers" set entry of the ipset list
// file, the empty peers file, and the test for an empty file.
#include "morvane_parts.hpp"

#include <unordered_map>

namespace fenx::morvane {

namespace {

// The "dstport" of every port entry of a set entry.
Known listed_ports(py::handle entry) {
    Known ports;
    for (py::handle port_entry : entry["ssh"]) ports.add(port_entry["dstport"]);
    return ports;
}

// The "peers" entries of the ipset list file at `path` given the addresses of `peers` and
// the ports they lack, the whole file rewritten on one line.
void rewrite_peers_entries(const py::object& path, py::handle peers) {
    py::object document = py::dict();
    try {
        document = read_json(home, path);
    } catch (py::error_already_set& e) {
        if (!is_json_error(e)) throw;
        say(describe(e));
    }
    if (!truthy(document)) return;

    const py::str peers_name("peers");
    py::list addresses;
    py::dict ports;
    // The ports each "peers" entry lists, gathered when the first peer meets the entry: one
    // lookup a peer instead of a walk through every port entry.
    std::unordered_map<PyObject*, Known> listed;
    for (py::handle peer : peers) {
        for (py::handle entry : document["list"]) {
            if (!eq(entry["name"], peers_name)) continue;
            // A stored value the set would refuse stays out of the file: the rebuild reads
            // every value back into the set.
            const ipset::Members takes = ipset::members_of(entry.attr("get")("type"));
            py::object ips = peer["ips"];
            py::object stored = py::len(ips) > 0 ? ips : py::object(list_of(peer["host"]));
            for (py::handle value : stored) {
                py::object member = ipset::kept_member(value, takes);
                if (!member.is_none()) addresses.append(member);
            }
            auto known = listed.find(entry.ptr());
            if (known == listed.end()) known = listed.emplace(entry.ptr(), listed_ports(entry)).first;
            py::object port = peer["port"];
            if (!known->second.has(port)) ports[port] = accept_tcp(port);
        }
    }

    py::dict rebuilt;
    py::list entries;
    rebuilt["list"] = entries;
    for (py::handle entry : document["list"]) {
        if (eq(entry["name"], peers_name)) {
            entry["values"] = addresses;
            for (py::handle port_entry : ports.attr("values")()) entry["ssh"].attr("append")(port_entry);
        }
        entries.append(entry);
    }
    try {
        write_atomic(home, path, json_line(home, rebuilt));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        say(describe(e));
    }
}

}  // namespace

py::object add_peers_rules() {
    py::object u = utils();
    py::object peers;
    try {
        peers = read_json(home, u.attr("peers"));
    } catch (py::error_already_set& e) {
        // A peers file that cannot be read is reported; one that is no JSON propagates.
        if (!e.matches(PyExc_OSError)) throw;
        say(describe(e));
        return py::none();
    }
    if (py::len(peers) == 0) return py::none();

    py::object path = u.attr("ipsetlist");
    rewrite_peers_entries(path, peers);
    return py::none();
}

py::object write_file(py::object path) {
    try {
        // The peers file holds the peers' tokens.
        write_atomic(home, path, py::str("[ ]"), kSecretMode);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(describe(e));
    }
    return py::none();
}

py::object checkIsBlankFile(py::object file) { return py::bool_(py::len(read_bytes(file)) == 0); }

}  // namespace fenx::morvane
