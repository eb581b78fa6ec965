// PeerFQDN: the peer monitor. Once when it starts and then once a day it re-resolves the
// host name of every peer in the peers file to its IPv4 addresses, prints a report, and
// when a peer's addresses have changed moves the peer set from the old addresses to the
// new ones through the mode's peers controller and rewrites the peers file.
//
// A pass is one read-modify-write of the peers file, so it runs under the peers store's
// lock from the read to the rewrite: a peer the host adds or deletes meanwhile waits for
// the pass and is not lost by the rewrite. Nothing the pass calls may take that lock. The
// firewall lock is taken first, as by every operation that changes the peer set.
#include "fenx/fenx.hpp"
#include "fenx/periodic.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("services.kestrin");

constexpr double kPeriod = 86400;

py::object logger() { return kHome("logger"); }

py::object changes(py::handle self, const char* list) { return self.attr("changes")[py::str(list)]; }

// The addresses of a report line: every item as its text, whatever it is.
py::str joined(py::handle addresses) {
    return py::str(", ").attr("join")(builtin("map")(builtin("str"), addresses));
}

void init(py::object self, py::object mode) {
    self.attr("farnoth") = kHome("LoadEdgesAndPeers")("mode"_a = mode);
    self.attr("controller") = kHome("PeersController")("mode"_a = mode, "farnoth"_a = self.attr("farnoth"));
    self.attr("stop_flag") = kHome("threading").attr("Event")();
    self.attr("_init_changes")();
}

py::object init_changes(py::object self) {
    py::dict fresh;
    fresh["updated"] = py::list();
    fresh["unchanged"] = py::list();
    self.attr("changes") = fresh;
    return py::none();
}

py::object resolve_dns(py::object, py::object hostname) {
    try {
        py::list addresses;
        for (py::handle answer : kHome("dns").attr("resolver").attr("resolve")(hostname, "A")) {
            addresses.append(py::str(answer));
        }
        return addresses;
    } catch (py::error_already_set& e) {
        if (!e.matches(kHome("DNSException"))) throw;
        logger().attr("error")(py::str("DNS resolution failed for {}: {}").format(hostname, describe(e)));
        return py::list();
    }
}

py::object check_port(py::object, py::object ip, py::object port, py::object timeout) {
    py::object socket = kHome("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    bool open = false;
    try {
        sock.attr("settimeout")(timeout);
        open = eq(sock.attr("connect_ex")(py::make_tuple(ip, port)), py::int_(0));
    } catch (py::error_already_set& e) {
        if (!e.matches(socket.attr("error"))) {
            sock.attr("close")();
            throw;
        }
    }
    sock.attr("close")();
    return py::bool_(open);
}

py::object update_peer_ips(py::object self, py::object peer, py::object resolved_ips) {
    py::object old_ips = peer.attr("get")("ips");
    if (!PyList_Check(old_ips.ptr())) old_ips = list_of(old_ips);
    if (!truthy(resolved_ips)) {
        logger().attr("warning")(py::str("No IPs resolved for {}").format(peer[py::str("host")]));
        return peer;
    }
    py::object as_set = builtin("set");
    if (as_set(resolved_ips).not_equal(as_set(old_ips))) {
        peer[py::str("ips")] = resolved_ips;
        py::dict change;
        change["host"] = peer[py::str("host")];
        change["old_ips"] = old_ips;
        change["new_ips"] = resolved_ips;
        changes(self, "updated").attr("append")(change);
    } else {
        changes(self, "unchanged").attr("append")(peer[py::str("host")]);
    }
    return peer;
}

py::object is_fqdn(py::object, py::object hostname) {
    if (!truthy(hostname)) return py::bool_(false);
    // A stored address is never resolved.
    if (truthy(kHome("re").attr("match")(R"(^(\d+\.){3}\d+$)", hostname))) return py::bool_(false);
    return py::bool_(truthy(kHome("FQDN")(hostname).attr("is_valid")));
}

py::object print_summary(py::object self) {
    py::object now = kHome("datetime").attr("now")().attr("strftime")("%d/%m/%Y - %H:%M");
    say(py::str("\n\n*** Inicio da rotina de validação dos peers - {} ***").format(now));
    py::object updated = changes(self, "updated");
    if (truthy(updated)) {
        say("Peers Atualizados:\n");
        for (py::handle change : updated) {
            say(py::str("Host: {}").format(change[py::str("host")]));
            say(py::str("    IPs Antigos:        {}").format(joined(change[py::str("old_ips")])));
            say(py::str("    IPs Novos:          {}").format(joined(change[py::str("new_ips")])));
        }
    }
    py::object unchanged = changes(self, "unchanged");
    if (truthy(unchanged)) {
        say("\nPeers sem alterações:");
        for (py::handle host : unchanged) say(py::str("    {}").format(host));
    }
    say("\n\n*** Validação dos peers finalizada ***\n\n");
    return py::none();
}

// The old addresses leave the peer set one by one. One that the set no longer holds, or
// that the controller refuses (an IPv6 address, a null), counts as gone: it must not
// stall the peer, and every later one, on every pass from now on.
void remove_old_addresses(py::handle self, py::handle change) {
    py::object controller = self.attr("controller");
    for (py::handle address : change[py::str("old_ips")]) {
        try {
            controller.attr("ipset_delete_peers")(list_of(address));
        } catch (py::error_already_set& e) {
            if (!matches(e, "subprocess", "CalledProcessError") && !e.matches(PyExc_ValueError)) throw;
            logger().attr("warning")(py::str("Could not remove old IP {} of {} from the peer set: {}")
                                         .format(address, change[py::str("host")], describe(e)));
        }
    }
}

void pass(py::object self, py::object path) {
    py::object dumps = kHome("json").attr("dumps");
    py::object records = read_json(path);
    py::object stored = dumps(records, "sort_keys"_a = true);
    py::list updated;
    // The updated peer record behind each change record, in the same order.
    py::list changed_peers;
    for (py::handle record : records) {
        if (contains(record, py::str("host")) && truthy(self.attr("is_fqdn")(record[py::str("host")]))) {
            py::object resolved = self.attr("resolve_dns")(record[py::str("host")]);
            const size_t before = py::len(changes(self, "updated"));
            py::object peer = self.attr("update_peer_ips")(record.attr("copy")(), resolved);
            for (size_t i = before; i < py::len(changes(self, "updated")); ++i) changed_peers.append(peer);
            updated.append(peer);
        } else {
            updated.append(record);
            changes(self, "unchanged").attr("append")(record.attr("get")("host", "unknown"));
        }
    }
    const bool has_updates = dumps(updated, "sort_keys"_a = true).not_equal(stored);
    self.attr("print_summary")();
    if (!has_updates) {
        say("Sem alterações - Arquivo peers.json inalterado.");
        return;
    }
    py::object controller = self.attr("controller");
    py::list applied = builtin("list")(changes(self, "updated"));
    for (size_t i = 0; i < py::len(applied); ++i) {
        py::object change = applied[i];
        remove_old_addresses(self, change);
        py::object aps = call_with_keywords(kHome("AddPeer"), changed_peers[i]);
        for (py::handle address : change[py::str("new_ips")]) controller.attr("addpeer")(aps, address);
    }
    write_atomic(path, json_indented(updated), kSecretMode);
}

py::object process_file(py::object self) {
    try {
        self.attr("_init_changes")();
        py::object path = kHome("Utils").attr("peers");
        firewall_lock::with_lock([&] { with_store_lock(path, [&] { pass(self, path); }); });
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        logger().attr("error")(py::str("Error processing file: {}").format(describe(e)));
        throw;
    }
    return py::none();
}

py::object run(py::object self) {
    periodic::run(self, kPeriod, [&self] {
        try {
            self.attr("process_file")();
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            logger().attr("error")(py::str("Error in processing loop: {}").format(describe(e)));
        }
        return true;
    });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(kestrin, m) {
    import("dns.resolver");
    m.attr("dns") = import("dns");
    m.attr("DNSException") = lookup("dns.exception", "DNSException");
    m.attr("FQDN") = lookup("fqdn", "FQDN");
    m.attr("re") = import("re");
    m.attr("json") = import("json");
    m.attr("logging") = import("logging");
    m.attr("socket") = import("socket");
    m.attr("threading") = import("threading");
    m.attr("datetime") = lookup("datetime", "datetime");
    m.attr("PeersController") = lookup("fenx.controllers.brasmoor", "PeersController");
    m.attr("LoadEdgesAndPeers") = lookup("fenx.utils.farnoth", "LoadEdgesAndPeers");
    m.attr("Utils") = lookup("fenx.utils", "Utils");
    m.attr("AddPeer") = lookup("fenx.models.hastrel", "AddPeer");

    periodic::set_up_logging(m);

    ClassBuilder(m, "PeerFQDN")
        .def("__init__", &init, py::arg("mode"))
        .def("_init_changes", &init_changes)
        .def("start_thread", [](py::object self) { return periodic::start(kHome, self); })
        .def("resolve_dns", &resolve_dns, py::arg("hostname"))
        .def("check_port", &check_port, py::arg("ip"), py::arg("port") = 5000, py::arg("timeout") = 5)
        .def("update_peer_ips", &update_peer_ips, py::arg("peer"), py::arg("resolved_ips"))
        .def("process_file", &process_file)
        .def("is_fqdn", &is_fqdn, py::arg("hostname"))
        .def("print_summary", &print_summary)
        .def("run", &run)
        .def("stop", &periodic::stop)
        .build();
}
