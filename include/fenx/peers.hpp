// The peering partners: the peers file, the peer set and the peer port rules. The regular
// and the distribution peers controllers share all of it; they differ only in the set
// that holds the peers' addresses and that their port rules admit.
//
// The factories are imported inside the operations: they import the mode controller
// packages when they load, so importing them here at module level would close a cycle.
#pragma once

#include "fenx/fenx.hpp"

namespace fenx::peers {

// The set a peers controller keeps its addresses in, and the tail of the line it prints
// when an address does not go in.
struct PeerSet {
    const char* name;
    const char* add_failure;
};

inline py::object utils() { return lookup("fenx.utils", "Utils"); }

inline py::object common_controller() { return lookup("fenx.controllers.grennet", "CommonController"); }

// A fresh firewall controller of the controller's mode.
inline py::object firewall(py::handle self, py::handle farnoth) {
    return common_controller()("mode"_a = self.attr("mode"), "farnoth"_a = farnoth);
}

inline py::object read_peers() { return import("json").attr("loads")(read_text(utils().attr("peers"))); }

// The file holds the peers' tokens: created private, an existing file keeps its mode.
inline void write_peers(py::handle records) {
    write_atomic(utils().attr("peers"), json_line(records), kSecretMode);
}

inline int run_status(const py::list& argv) {
    return import("subprocess").attr("run")(argv).attr("returncode").cast<int>();
}

// None when `address` may go to ipset as a peer address, else the ValueError that says
// why not. Only IP addresses and networks pass: ipset would resolve a host name itself and
// read a text that starts with "-" as an option.
inline py::object address_error(py::handle address) {
    if (!is_str(address)) {
        return builtin("ValueError")(concat(builtin("repr")(address), " is not an address text"));
    }
    try {
        import("ipaddress").attr("ip_network")(address, "strict"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return e.value();
    }
    return py::none();
}

// A peer's port as a number of 1..65535. iptables reads "0022" as octal and "1:65535" as a
// range, and a port text that differs from the listing's never matches the rule test.
inline py::object port_number(py::handle port) {
    py::object number = builtin("int")(port);
    if (number < py::int_(1) || number > py::int_(65535)) {
        raise(builtin("ValueError")(concat("Porta fora do intervalo 1-65535: ", number)));
    }
    return number;
}

// The port text of the rule test and the rule; the empty text stays empty (no rule).
inline py::object rule_port(py::handle port) {
    if (eq(port, py::str(""))) return py::str("");
    return py::str(port_number(port));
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
    for (py::handle answer : import("socket").attr("getaddrinfo")(aps.attr("host"), py::none())) {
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

inline py::object get_peers(py::object) {
    py::str text = read_text(utils().attr("peers"));
    try {
        return import("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!matches(e, "json", "JSONDecodeError")) throw;
        say(e.value());
        return py::list();
    }
}

inline py::object one_peer(py::object, py::object token) {
    try {
        for (py::handle record : read_peers()) {
            if (eq(record["token"], token)) return py::reinterpret_borrow<py::object>(record);
        }
        return py::dict();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return e.value();
    }
}

inline py::object add_peer_method(py::object self, py::object aps) {
    py::object grennet = firewall(self, py::none());
    py::object ips = peer_addresses(aps);
    py::object records = read_peers();
    // Only a real host name identifies a stored peer: two peers without one are not the same.
    py::object host = aps.attr("host");
    const bool keyed = is_str(host) && py::len(host) > 0;
    for (py::handle record : records) {
        py::object stored = record["host"];
        if (keyed && eq(stored, host)) {
            for (py::handle address : ips) self.attr("addpeer")(aps, address);
            return py::str("Este host já foi adicionado.");
        }
    }
    py::dict record;
    record["oid"] = builtin("int")(aps.attr("oid"));
    record["name"] = aps.attr("name");
    record["ips"] = ips;
    record["host"] = host;
    record["port"] = port_number(aps.attr("port"));
    record["peering"] = "WAITING_PEER";
    record["token"] = utils().attr("token_generator")(40);
    record["network_protocol"] = network_protocol(aps.attr("networkProtocol"));
    records.attr("append")(record);
    write_peers(records);
    for (py::handle address : ips) self.attr("addpeer")(aps, address);
    grennet.attr("save")();
    return py::none();
}

inline py::object addpeer(const PeerSet& set, py::object self, py::object aps, py::object host) {
    py::object grennet = firewall(self, py::none());
    if (run_status(list_of("ipset", "create", set.name, "-exist", "hash:net", "hashsize", "1024", "family",
                           "inet")) != 0) {
        say(concat("Não foi possível criar o ipset ", set.name, "."));
    } else if (!address_error(host).is_none() || run_status(list_of("ipset", "-A", set.name, host)) != 0) {
        say(concat("Não foi possível adicionar o host ", host, set.add_failure));
    }
    py::object port = rule_port(aps.attr("port"));
    bool present = false;
    for (py::handle row : grennet.attr("getTables")()) {
        if (eq(row["src"], py::str(set.name)) && eq(row["dst"], py::str("0.0.0.0/0")) && eq(row["dstport"], port)) {
            present = true;
        }
    }
    if (!present && !eq(port, py::str(""))) {
        utils().attr("add_rule")("ACCEPT", "tcp", "", set.name, "", "", "", port);
    }
    return py::none();
}

inline py::object ipset_delete_peers(const PeerSet& set, py::object ips) {
    for (py::handle address : ips) {
        py::object refused = address_error(address);
        if (!refused.is_none()) raise(refused);
        import("subprocess").attr("run")(list_of("ipset", "del", set.name, address), "check"_a = true);
    }
    return py::none();
}

inline void report_removal_failure(py::handle ips, py::error_already_set& e) {
    say(concat("Erro ao remover o IP ", ips, ": ", describe(e)));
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

inline py::object delete_peer(py::object self, py::object aps, py::object farnoth) {
    py::object factory = common_controller();
    try {
        py::object grennet = factory("mode"_a = self.attr("mode"), "farnoth"_a = farnoth);
        py::list kept;
        for (py::handle record : read_peers()) {
            py::object token = record["token"];
            if (token.not_equal(aps.attr("token"))) {
                kept.append(record);
            } else {
                remove_addresses(self, record["ips"]);
            }
        }
        write_peers(kept);
        grennet.attr("save")();
        return py::none();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(e.value());
        return e.value();
    }
}

}  // namespace fenx::peers
