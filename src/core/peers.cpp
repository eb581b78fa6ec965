// The peers controllers of both modes: the peers file, the peer set and the peer port rules,
// each read through the controller's own module.
//
// The factories are read from their own module inside the operations: they import the mode
// controller packages when they load, so importing them here at module level would close
// a cycle.
#include "fenx/peers.hpp"

#include "fenx/ipset.hpp"

namespace fenx::peers {

namespace {

// The firewall controller factory of the modes, read when an operation runs.
py::object common_controller() { return Module("fenx.controllers.grennet")("CommonController"); }

// A fresh firewall controller of the controller's mode.
py::object firewall(py::handle self, py::handle farnoth) {
    return common_controller()("mode"_a = self.attr("mode"), "farnoth"_a = farnoth);
}

py::object peers_path(const Kind& kind) { return kind.home("Utils").attr("peers"); }

// The file holds the peers' tokens: created private, an existing file keeps its mode.
void write_peers(const Kind& kind, const py::object& path, py::handle records) {
    write_atomic(kind.home, path, json_line(kind.home, records), kSecretMode);
}

// None when `address` may be handed to ipset for removal, else the ValueError that says
// why not: ipset would resolve a host name itself and read a text that starts with "-" as
// an option.
py::object address_error(const Kind& kind, py::handle address) {
    if (!is_str(address)) {
        return error(PyExc_ValueError, py::str("{} is not an address text").format(builtin("repr")(address)));
    }
    try {
        kind.home("ipaddress").attr("ip_network")(address, "strict"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return e.value();
    }
    return py::none();
}

// What a peer set (hash:net, IPv4) holds for `address`, in canonical text, or None.
py::object peer_member(py::handle address) { return ipset::member_text(address, ipset::Members::kNetworks); }

void say_not_added(const Kind& kind, py::handle address) {
    say(py::str("Não foi possível adicionar o host {}{}").format(address, kind.add_failure));
}

// The port text of the rule test and the rule; the empty text stays empty (no rule).
py::object rule_port(py::handle port) {
    if (eq(port, py::str(""))) return py::str("");
    return py::str(iptables::port_number(port));
}

// The requested protocol when it is one of the known three, else "v4only".
py::object network_protocol(py::handle requested) {
    for (const char* known : {"v4only", "v6only", "both"}) {
        if (eq(requested, py::str(known))) return py::reinterpret_borrow<py::object>(requested);
    }
    return py::str("v4only");
}

// Every distinct address `host` resolves to, IPv4 and IPv6.
py::list resolved(const Kind& kind, py::handle host) {
    py::dict distinct;
    for (py::handle answer : kind.home("socket").attr("getaddrinfo")(host, py::none())) {
        py::object sockaddr = answer[py::int_(4)];
        distinct[sockaddr[py::int_(0)]] = py::none();
    }
    return py::list(distinct);
}

// The addresses given in the request, or else every distinct address its host resolves to.
py::object peer_addresses(const Kind& kind, py::handle aps) {
    py::object given = aps.attr("ips");
    if (truthy(given)) return given;
    return resolved(kind, aps.attr("host"));
}

// The addresses of `ips` that the peer set can hold, in canonical text: what a new record
// stores, so that no later copy of the record hands ipset a value it refuses.
py::list peer_members(py::handle ips) {
    py::list members;
    for (py::handle address : ips) {
        py::object member = peer_member(address);
        if (!member.is_none()) members.append(member);
    }
    return members;
}

}  // namespace

void publish_collaborators(py::module_& m) {
    publish_file_modules(m);
    publish(m, {{"socket"}, {"ipaddress"}});
}

void init(py::object self, py::object mode, py::object farnoth) {
    py::object factory = common_controller();
    self.attr("mode") = mode;
    self.attr("grennet") = factory("mode"_a = mode, "farnoth"_a = farnoth);
}

py::object get_peers(const Kind& kind) {
    py::str text = read_text(peers_path(kind));
    try {
        return kind.home("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(kind.home("json").attr("JSONDecodeError"))) throw;
        say(e.value());
        return py::list();
    }
}

py::object one_peer(const Kind& kind, py::object token) {
    try {
        for (py::handle record : read_json(kind.home, peers_path(kind))) {
            if (eq(record["token"], token)) return py::reinterpret_borrow<py::object>(record);
        }
        return py::dict();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return e.value();
    }
}

namespace {

// The new record of a request, holding `members` (the addresses the peer set can hold).
py::dict new_record(const Kind& kind, py::handle aps, py::handle members) {
    py::dict record;
    record["oid"] = builtin("int")(aps.attr("oid"));
    record["name"] = aps.attr("name");
    record["ips"] = members;
    record["host"] = aps.attr("host");
    record["port"] = iptables::port_number(aps.attr("port"));
    record["peering"] = "WAITING_PEER";
    record["token"] = kind.home("Utils").attr("token_generator")(40);
    record["network_protocol"] = network_protocol(aps.attr("networkProtocol"));
    return record;
}

// A stored peer's own addresses and port back into the firewall. A request that names a
// stored host gives nothing of its own: neither its addresses nor its port go live, so no
// access is granted that the peers file does not show (and that deleting the peer would
// not take back). The loader relies on this to re-apply every stored peer.
void reapply(const Kind& kind, py::handle self, py::handle aps, py::handle stored, py::handle ips) {
    py::object addresses = stored.attr("get")("ips");
    if (!PyList_Check(addresses.ptr()) || py::len(addresses) == 0) {
        // The record lists none: what its host resolves to (the request's own host).
        addresses = truthy(aps.attr("ips")) ? py::object(resolved(kind, stored["host"]))
                                            : py::reinterpret_borrow<py::object>(ips);
    }
    py::dict update;
    update["port"] = stored.attr("get")("port");
    py::object record = aps.attr("copy")("update"_a = update);
    for (py::handle address : addresses) self.attr("addpeer")(record, address);
}

// The addresses are looked up before the firewall lock is taken, so that a slow resolver
// holds up no other change; from the read of the peers file to the save, the lock is held, so
// that two adds of one host never both store it. A peer none of whose addresses the peer set
// can hold is refused: a record without addresses would give its host name to every later
// copy.
py::object add_peer_method(const Kind& kind, py::object self, py::object aps) {
    py::object grennet = firewall(self, py::none());
    py::object ips = peer_addresses(kind, aps);
    return firewall_lock::with_lock([&]() -> py::object {
        py::list members = peer_members(ips);
        py::object path = peers_path(kind);
        // Only a real host name identifies a stored peer: two peers without one are not the same.
        py::object host = aps.attr("host");
        const bool keyed = is_str(host) && py::len(host) > 0;
        py::object records = read_json(kind.home, path);
        for (py::handle record : records) {
            py::object stored = record["host"];
            if (keyed && eq(stored, host)) {
                reapply(kind, self, aps, record, ips);
                return py::str("Este host já foi adicionado.");
            }
        }
        if (py::len(members) == 0) {
            for (py::handle address : ips) say_not_added(kind, address);
            return py::none();
        }
        records.attr("append")(new_record(kind, aps, members));
        write_peers(kind, path, records);
        for (py::handle address : ips) self.attr("addpeer")(aps, address);
        grennet.attr("save")();
        return py::none();
    });
}

// Whether `member` is in the peer set after an add: an address that was there already (a
// stored peer re-applied, an address listed twice) is no failure.
bool added(const Kind& kind, py::handle member) {
    constexpr ipset::Manner shown{process::Output::kShown, false};
    if (ipset::add(kind.home, ipset::Add::kAppend, kind.set, member, {}, shown).ok()) return true;
    return ipset::test(kind.home, kind.set, member, {process::Output::kCaptured, false}).ok();
}

// Puts one address of a peer into the peer set and opens the peer port for the set.
py::object addpeer(const Kind& kind, py::object self, py::object aps, py::object host) {
    py::object grennet = firewall(self, py::none());
    constexpr ipset::Manner shown{process::Output::kShown, false};
    py::object member = peer_member(host);
    if (!ipset::create(kind.home, kind.set, {"-exist", "hash:net", "hashsize", "1024", "family", "inet"}, shown)
             .ok()) {
        say(py::str("Não foi possível criar o ipset {}.").format(kind.set));
    } else if (member.is_none() || !added(kind, member)) {
        say_not_added(kind, host);
    }
    py::object port = rule_port(aps.attr("port"));
    iptables::ensure_port_rule(kind.home("Utils"), grennet.attr("getTables")(), py::str(kind.set), port);
    return py::none();
}

// Takes addresses out of the peer set; an address ipset could misread is refused first.
py::object ipset_delete_peers(const Kind& kind, py::object ips) {
    for (py::handle address : ips) {
        py::object refused = address_error(kind, address);
        if (!refused.is_none()) raise(refused);
        ipset::remove(kind.home, kind.set, address, {}, {process::Output::kShown, true});
    }
    return py::none();
}

// The line of an address that could not be taken out.
void report_removal_failure(py::handle ips, py::error_already_set& e) {
    say(py::str("Erro ao remover o IP {}: {}").format(ips, e.value()));
}

// Every address of a dropped peer is tried on its own: one address already missing from
// the set must not leave the others with access. Each failure is reported with the
// peer's whole address list; the error text names the address that failed. The error of
// the first address the set still holds, or None once none of them is left in the set.
py::object remove_addresses(const Kind& kind, py::handle self, py::handle ips) {
    py::list addresses;
    try {
        addresses = builtin("list")(ips);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        // No list, no address that could be in the set.
        report_removal_failure(ips, e);
        return py::none();
    }
    py::object failed = py::none();
    for (py::handle address : addresses) {
        try {
            self.attr("ipset_delete_peers")(list_of(address));
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            report_removal_failure(ips, e);
            if (failed.is_none() && ipset::holds(kind.home, kind.set, address)) failed = e.value();
        }
    }
    return failed;
}

// Drops the peers of the request's token from the file and their addresses from the set. The
// addresses leave the set before the record leaves the file, and a peer an address of which
// the set still holds keeps its record: no access is ever left that no record shows, and a
// retry of the delete finishes it. The error of that removal is then the result.
py::object delete_peer(const Kind& kind, py::object self, py::object aps, py::object farnoth) {
    py::object factory = common_controller();
    try {
        py::object grennet = factory("mode"_a = self.attr("mode"), "farnoth"_a = farnoth);
        py::object path = peers_path(kind);
        py::list kept;
        py::object failed = py::none();
        for (py::handle record : read_json(kind.home, path)) {
            py::object token = record["token"];
            if (token.not_equal(aps.attr("token"))) {
                kept.append(record);
                continue;
            }
            py::object error = remove_addresses(kind, self, record["ips"]);
            if (error.is_none()) continue;
            kept.append(record);
            if (failed.is_none()) failed = error;
        }
        write_peers(kind, path, kept);
        grennet.attr("save")();
        return failed;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(e.value());
        return e.value();
    }
}

}  // namespace

ClassBuilder& define_changes(ClassBuilder& cls, const Kind& kind) {
    using firewall_lock::locked;
    return cls
        .def(
            "add_peer_method",
            [kind](py::object self, py::object aps) { return add_peer_method(kind, self, aps); }, py::arg("aps"),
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
