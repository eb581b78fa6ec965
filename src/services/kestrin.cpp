// PeerFQDN: the peer monitor. Once when it starts and then once a day it re-resolves the
// host name of every peer in the peers file to its IPv4 addresses, prints a report, and
// when a peer's addresses have changed moves the peer set from the old addresses to the
// new ones through the mode's peers controller and rewrites the peers file.
//
// The look-ups run with no lock held: a slow or silent DNS server must not hold up the
// host's peer operations. Only the apply step holds the firewall lock, as every operation
// that changes the peer set or the peers file does, from a fresh read of the file to its
// rewrite, and it applies a change only to a record that is still stored exactly as it was
// read before the look-ups: a peer the host deleted or changed meanwhile is left alone (the
// next pass sees it again), and a peer added meanwhile is kept.
#include "fenx/fenx.hpp"
#include "fenx/ipset.hpp"
#include "fenx/periodic.hpp"
#include "fenx/stopping.hpp"

#include <vector>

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
    Closing closing(sock.attr("close"));
    bool open = false;
    try {
        sock.attr("settimeout")(timeout);
        open = eq(sock.attr("connect_ex")(py::make_tuple(ip, port)), py::int_(0));
    } catch (py::error_already_set& e) {
        if (!e.matches(socket.attr("error"))) throw;
    }
    closing.close();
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
    py::object now = periodic::local_time(kHome);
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

// The peer set the controller keeps its addresses in, chosen by the mode name as the
// factory chose the controller.
py::str peer_set(py::handle controller) {
    if (eq(mode::name(controller.attr("mode")), py::str("distribution"))) return py::str("origin-peers");
    return py::str("peers");
}

// The old addresses leave the peer set one by one. One whose deletion fails counts as gone
// only when the set does not hold it (it was not there, or it cannot be a member at all):
// that must not stall the peer, and every later one, on every pass from now on. One that
// the set still holds is returned, so that its record keeps it and the next pass tries again.
py::list remove_old_addresses(py::handle self, py::handle change) {
    py::object controller = self.attr("controller");
    py::list kept;
    for (py::handle address : change[py::str("old_ips")]) {
        try {
            controller.attr("ipset_delete_peers")(list_of(address));
        } catch (py::error_already_set& e) {
            if (!matches(e, "subprocess", "CalledProcessError") && !e.matches(PyExc_ValueError)) throw;
            logger().attr("warning")(py::str("Could not remove old IP {} of {} from the peer set: {}")
                                         .format(address, change[py::str("host")], describe(e)));
            if (ipset::holds(kHome, peer_set(controller), address)) kept.append(address);
        }
    }
    return kept;
}

// What the look-ups found for one stored peer: its change record, the record as it was read
// and the updated record.
struct Found {
    py::object change;
    py::object read;
    py::object peer;
};

// The apply step, under the firewall lock: the file read afresh, and each change applied to the
// first record not yet taken that still equals the record read before the look-ups. The
// file is rewritten when a change was applied.
void apply(py::handle self, const py::object& path, const std::vector<Found>& found) {
    py::object controller = self.attr("controller");
    py::list current = builtin("list")(read_json(kHome, path));
    std::vector<bool> taken(py::len(current), false);
    bool applied = false;
    for (const Found& one : found) {
        size_t at = 0;
        while (at < taken.size() && (taken[at] || !eq(current[at], one.read))) ++at;
        if (at == taken.size()) continue;
        taken[at] = true;
        py::list kept = remove_old_addresses(self, one.change);
        py::object aps = call_with_keywords(kHome("AddPeer"), one.peer);
        py::object new_ips = one.change[py::str("new_ips")];
        for (py::handle address : new_ips) controller.attr("addpeer")(aps, address);
        py::object peer = one.peer;
        if (py::len(kept) > 0) {
            peer = peer.attr("copy")();
            py::list ips = builtin("list")(new_ips);
            for (py::handle address : kept) {
                if (!contains(ips, address)) ips.append(address);
            }
            peer[py::str("ips")] = ips;
        }
        current[at] = peer;
        applied = true;
    }
    if (applied) write_atomic(kHome, path, json_indented(kHome, current), kSecretMode);
}

void pass(py::object self, py::object path) {
    py::object dumps = kHome("json").attr("dumps");
    py::object records = read_json(kHome, path);
    py::object stored = dumps(records, "sort_keys"_a = true);
    py::list updated;
    std::vector<Found> found;
    for (py::handle record : records) {
        // A stopping thread leaves between two look-ups: each may take dnspython's whole
        // lifetime, and interpreter exit waits for this thread only so long.
        if (stopping::requested()) return;
        if (contains(record, py::str("host")) && truthy(self.attr("is_fqdn")(record[py::str("host")]))) {
            py::object resolved = self.attr("resolve_dns")(record[py::str("host")]);
            const size_t before = py::len(changes(self, "updated"));
            py::object peer = self.attr("update_peer_ips")(record.attr("copy")(), resolved);
            py::object now = changes(self, "updated");
            for (size_t i = before; i < py::len(now); ++i) {
                found.push_back({now[py::int_(i)], py::reinterpret_borrow<py::object>(record), peer});
            }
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
    firewall_lock::with_lock([&] { apply(self, path, found); });
}

py::object process_file(py::object self) {
    try {
        self.attr("_init_changes")();
        pass(self, kHome("Utils").attr("peers"));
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
            logger().attr("error")(periodic::loop_error(e));
        }
        return true;
    });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(kestrin, m) {
    import("dns.resolver");
    publish(m, {{"dns"},
                {"DNSException", "dns.exception"},
                {"FQDN", "fqdn"},
                {"re"},
                {"json"},
                {"logging"},
                {"socket"},
                {"subprocess"},
                {"threading"},
                {"datetime", "datetime"},
                {"PeersController", "fenx.controllers.brasmoor"},
                {"LoadEdgesAndPeers", "fenx.utils.farnoth"},
                {"Utils", "fenx.utils"},
                {"AddPeer", "fenx.models.hastrel"}});
    publish_file_modules(m);

    periodic::set_up_logging(m);

    ClassBuilder(m, "PeerFQDN")
        .def("__init__", &init, py::arg("mode"), "Makes the peer monitor of the mode; starts nothing.")
        .def("_init_changes", &init_changes)
        .def(
            "start_thread", [](py::object self) { return periodic::start(kHome, self); },
            "Starts the daily monitor thread.")
        .def("resolve_dns", &resolve_dns, py::arg("hostname"),
             "Returns the IPv4 addresses of the host name, or an empty list.")
        .def("check_port", &check_port, py::arg("ip"), py::arg("port") = 5000, py::arg("timeout") = 5,
             "Tells whether a TCP connection to the address and port opens within the timeout.")
        .def("update_peer_ips", &update_peer_ips, py::arg("peer"), py::arg("resolved_ips"),
             "Sets the peer record's addresses to the resolved ones when they differ, notes the change, and "
             "returns the record.")
        .def("process_file", &process_file,
             "Makes one pass: re-resolves every peer host name and updates the peers file and set.")
        .def("is_fqdn", &is_fqdn, py::arg("hostname"), "Tells whether the text is a fully-qualified host name.")
        .def("print_summary", &print_summary, "Prints the report of the last pass's changes.")
        .def("run", &run, "The monitor thread's body: a pass at once, then one a day until stopped.")
        .def("stop", &periodic::stop, "Asks the monitor thread to stop.")
        .build();
}
