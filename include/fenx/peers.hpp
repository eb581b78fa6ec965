// The peering partners: the peers file, the peer set and the peer port rules. The regular
// and the distribution peers controllers share all of it; they differ only in the module
// whose attributes (Utils, subprocess) they read and in the set that holds the peers'
// addresses and that their port rules admit.
//
// The factories are read from their own module inside the operations: they import the mode
// controller packages when they load, so importing them here at module level would close
// a cycle.
#pragma once

#include "fenx/fenx.hpp"

namespace fenx::peers {

// A peers controller: its module, the set it keeps its addresses in, and the tail of the
// line it prints when an address does not go in.
struct Kind {
    Module home;
    const char* set;
    const char* add_failure;
};

inline py::object common_controller() { return Module("fenx.controllers.grennet")("CommonController"); }

// A fresh firewall controller of the controller's mode.
inline py::object firewall(py::handle self, py::handle farnoth) {
    return common_controller()("mode"_a = self.attr("mode"), "farnoth"_a = farnoth);
}

inline py::object peers_path(const Kind& kind) { return kind.home("Utils").attr("peers"); }

// The file holds the peers' tokens: created private, an existing file keeps its mode.
inline void write_peers(const py::object& path, py::handle records) {
    write_atomic(path, json_line(records), kSecretMode);
}

// None when `address` may go to ipset as a peer address, else the ValueError that says
// why not. Only IP addresses and networks pass (`ipv4_only`: IPv4 ones): ipset would
// resolve a host name itself and read a text that starts with "-" as an option, and the
// peer sets hold IPv4 only.
inline py::object address_error(py::handle address, bool ipv4_only) {
    if (!is_str(address)) {
        return error(PyExc_ValueError, py::str("{} is not an address text").format(builtin("repr")(address)));
    }
    try {
        lookup("ipaddress", ipv4_only ? "IPv4Network" : "ip_network")(address, "strict"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return e.value();
    }
    return py::none();
}

inline bool usable(py::handle address) { return address_error(address, true).is_none(); }

// The port text of the rule test and the rule; the empty text stays empty (no rule).
inline py::object rule_port(py::handle port) {
    if (eq(port, py::str(""))) return py::str("");
    return py::str(iptables::port_number(port));
}

inline py::object network_protocol(py::handle requested) {
    for (const char* known : {"v4only", "v6only", "both"}) {
        if (eq(requested, py::str(known))) return py::reinterpret_borrow<py::object>(requested);
    }
    return py::str("v4only");
}

// The addresses given in the request, or else every distinct address its host resolves to.
inline py::object peer_addresses(py::handle aps) {
    py::object given = aps.attr("ips");
    if (truthy(given)) return given;
    py::dict distinct;
    for (py::handle answer : lookup("socket", "getaddrinfo")(aps.attr("host"), py::none())) {
        py::object sockaddr = answer[py::int_(4)];
        distinct[sockaddr[py::int_(0)]] = py::none();
    }
    return py::list(distinct);
}

inline void init(py::object self, py::object mode, py::object farnoth) {
    py::object factory = common_controller();
    self.attr("mode") = mode;
    self.attr("grennet") = factory("mode"_a = mode, "farnoth"_a = farnoth);
}

inline py::object get_peers(const Kind& kind) {
    py::str text = read_text(peers_path(kind));
    try {
        return lookup("json", "loads")(text);
    } catch (py::error_already_set& e) {
        if (!matches(e, "json", "JSONDecodeError")) throw;
        say(e.value());
        return py::list();
    }
}

inline py::object one_peer(const Kind& kind, py::object token) {
    try {
        for (py::handle record : read_json(peers_path(kind))) {
            if (eq(record["token"], token)) return py::reinterpret_borrow<py::object>(record);
        }
        return py::dict();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return e.value();
    }
}

// The new record of a request, with the addresses that the peer set can hold.
inline py::dict new_record(const Kind& kind, py::handle aps, py::handle ips) {
    py::list stored;
    for (py::handle address : ips) {
        if (usable(address)) stored.append(address);
    }
    py::dict record;
    record["oid"] = builtin("int")(aps.attr("oid"));
    record["name"] = aps.attr("name");
    record["ips"] = stored;
    record["host"] = aps.attr("host");
    record["port"] = iptables::port_number(aps.attr("port"));
    record["peering"] = "WAITING_PEER";
    record["token"] = kind.home("Utils").attr("token_generator")(40);
    record["network_protocol"] = network_protocol(aps.attr("networkProtocol"));
    return record;
}

// The peers file is read, changed and written under its store lock, so that two processes
// adding or deleting peers at once never lose each other's change; the firewall work
// comes after, outside the store lock but under the firewall lock, as the whole operation.
inline py::object add_peer_method(const Kind& kind, py::object self, py::object aps) {
    py::object grennet = firewall(self, py::none());
    py::object ips = peer_addresses(aps);
    py::object path = peers_path(kind);
    // Only a real host name identifies a stored peer: two peers without one are not the same.
    py::object host = aps.attr("host");
    const bool keyed = is_str(host) && py::len(host) > 0;
    const bool known = with_store_lock(path, [&] {
        py::object records = read_json(path);
        for (py::handle record : records) {
            py::object stored = record["host"];
            if (keyed && eq(stored, host)) return true;
        }
        py::dict record = new_record(kind, aps, ips);
        records.attr("append")(record);
        write_peers(path, records);
        return false;
    });
    for (py::handle address : ips) self.attr("addpeer")(aps, address);
    if (known) return py::str("Este host já foi adicionado.");
    grennet.attr("save")();
    return py::none();
}

inline py::object addpeer(const Kind& kind, py::object self, py::object aps, py::object host) {
    py::object grennet = firewall(self, py::none());
    process::Argv create{"ipset", "create", kind.set, "-exist", "hash:net", "hashsize", "1024", "family", "inet"};
    if (!process::run(kind.home, create, process::Output::kShown).ok()) {
        say(py::str("Não foi possível criar o ipset {}.").format(kind.set));
    } else if (!usable(host) ||
               !process::run(kind.home, process::Argv{"ipset", "-A", kind.set}.add(host), process::Output::kShown)
                    .ok()) {
        say(py::str("Não foi possível adicionar o host {}{}").format(host, kind.add_failure));
    }
    py::object port = rule_port(aps.attr("port"));
    const bool present = iptables::has_port_rule(grennet.attr("getTables")(), py::str(kind.set), port);
    if (!present && !eq(port, py::str(""))) {
        kind.home("Utils").attr("add_rule")("ACCEPT", "tcp", "", kind.set, "", "", "", port);
    }
    return py::none();
}

inline py::object ipset_delete_peers(const Kind& kind, py::object ips) {
    for (py::handle address : ips) {
        py::object refused = address_error(address, false);
        if (!refused.is_none()) raise(refused);
        process::check(kind.home, process::Argv{"ipset", "del", kind.set}.add(address));
    }
    return py::none();
}

inline void report_removal_failure(py::handle ips, py::error_already_set& e) {
    say(py::str("Erro ao remover o IP {}: {}").format(ips, e.value()));
}

// Every address of a dropped peer is tried on its own: one address already missing from
// the set must not leave the others with access. Each failure is reported with the
// peer's whole address list; the error text names the address that failed.
inline void remove_addresses(py::handle self, py::handle ips) {
    py::list addresses;
    try {
        addresses = builtin("list")(ips);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        report_removal_failure(ips, e);
        return;
    }
    for (py::handle address : addresses) {
        try {
            self.attr("ipset_delete_peers")(list_of(address));
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            report_removal_failure(ips, e);
        }
    }
}

inline py::object delete_peer(const Kind& kind, py::object self, py::object aps, py::object farnoth) {
    py::object factory = common_controller();
    try {
        py::object grennet = factory("mode"_a = self.attr("mode"), "farnoth"_a = farnoth);
        py::object path = peers_path(kind);
        with_store_lock(path, [&] {
            py::list kept;
            for (py::handle record : read_json(path)) {
                py::object token = record["token"];
                if (token.not_equal(aps.attr("token"))) {
                    kept.append(record);
                } else {
                    remove_addresses(self, record["ips"]);
                }
            }
            write_peers(path, kept);
        });
        grennet.attr("save")();
        return py::none();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(e.value());
        return e.value();
    }
}

// The operations that change peers, which both peers controllers define in this order; each
// holds the firewall lock from its first read of the peers file to its last command.
inline ClassBuilder& define_changes(ClassBuilder& cls, const Kind& kind) {
    using firewall_lock::locked;
    return cls
        .def("add_peer_method",
             locked([kind](py::object self, py::object aps) { return add_peer_method(kind, self, aps); }),
             py::arg("aps"),
             "Stores a new peer, puts its addresses into the peer set with the port rule, and saves.")
        .def("addpeer", locked([kind](py::object self, py::object aps, py::object host) {
                 return addpeer(kind, self, aps, host);
             }),
             py::arg("aps"), py::arg("host"),
             "Puts one address into the peer set and adds the ACCEPT rule for the peer's port when missing.")
        .def(
            "delete_peer", locked([kind](py::object self, py::object aps, py::object farnoth) {
                return delete_peer(kind, self, aps, farnoth);
            }),
            py::arg("aps"), py::arg("farnoth"),
            "Removes the peers with the record's token from the peers file and their addresses from the peer set, "
            "and saves.")
        .def("ipset_delete_peers",
             locked([kind](py::object, py::object ips) { return ipset_delete_peers(kind, ips); }), py::arg("ips"),
             "Deletes the addresses from the peer set, raising at the first that fails.");
}

}  // namespace fenx::peers
