// LoadEdgesAndPeers: puts the stored edges and peers back into the live firewall (the
// loader every controller receives as `farnoth`), and mirrors the origin appliance's edge
// list every 30 seconds (the edge synchroniser).
//
// Both replace rather than merge: a set is emptied and filled again from its file, and a
// cycle of the synchroniser deletes every local edge and creates the received ones. So
// everything that can be refused (the file, its records, the received list) is read and
// checked before anything is emptied or deleted.
#include "fenx/edges.hpp"
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

constexpr Module kHome{"fenx.utils.farnoth"};

constexpr double kRequestTimeout = 10.0;  // seconds, for connecting and for each read
constexpr int kCycleWait = 30;            // seconds between two cycles of the synchroniser

py::object utils() { return kHome("Utils"); }

// Every stored record of a file as a record object, built before any is applied, so that
// one record the type refuses stops the step before it changes anything.
py::list records_of(py::handle parsed, const char* type) {
    py::object build = kHome(type);
    py::list records;
    for (py::handle item : parsed) records.append(call_with_keywords(build, item));
    return records;
}

// A file read for the loader: its parsed content, or None when it is missing or empty.
py::object read_store(py::handle path) {
    py::object ospath = kHome("os").attr("path");
    if (!truthy(ospath.attr("exists")(path)) || !(ospath.attr("getsize")(path) > py::int_(0))) return py::none();
    return kHome("json").attr("loads")(read_text(path));
}

// A stored peer counts as present in the peers controller's file only by a host name; the
// others would be appended again, with a new token, on every reload.
bool has_host_name(py::handle stored) {
    py::object host = stored.attr("get")("host");
    return is_str(host) && py::len(host) > 0;
}

// ---------------------------------------------------------------------------------------
// The loader

void init(py::object self, py::object mode) { self.attr("mode") = mode; }

py::object farnoth(py::object self, py::object m) {
    py::object name = unpack_pair(m).first;
    utils().attr("load_vod")(name);
    if (eq(name, py::str("edge"))) return py::none();
    self.attr("clear_and_add_edges")();
    self.attr("clear_and_add_peers")();
    return py::none();
}

py::object clear_and_add_peers(py::object self) {
    const bool distribution = contains(mode::name(self.attr("mode")), py::str("distribution"));
    py::str peer_set(distribution ? "origin-peers" : "peers");
    py::object stored = self.attr("get_peers_method")();
    if (stored.is_none()) {
        utils().attr("clear_rules_for_block")(peer_set);
        return py::none();
    }
    py::list records = records_of(stored, "AddPeer");
    py::object controller = kHome("PeersController")("mode"_a = self.attr("mode"), "farnoth"_a = self);
    utils().attr("clear_rules_for_block")(peer_set);
    size_t i = 0;
    for (py::handle original : stored) {
        py::object record = records[i++];
        if (has_host_name(original)) {
            controller.attr("add_peer_method")(record);
            continue;
        }
        // What the controller does for a peer it finds: every address back into the set.
        py::object ips = record.attr("ips");
        if (ips.is_none()) continue;
        for (py::handle address : ips) controller.attr("addpeer")(record, address);
    }
    return py::none();
}

py::object clear_and_add_edges(py::object self) {
    py::object stored = self.attr("get_edges_method")();
    if (stored.is_none()) {
        utils().attr("clear_rules_for_block")("edges");
        return py::none();
    }
    py::list records = records_of(stored, "AddEdge");
    py::object controller = kHome("EdgesController")("mode"_a = self.attr("mode"), "farnoth"_a = self);
    utils().attr("clear_rules_for_block")("edges");
    for (py::handle record : records) controller.attr("add_edges_rules")(record);
    return py::none();
}

py::object get_edges_method(py::object self) { return read_store(self.attr("get_edge_file_path")()); }

py::object get_peers_method(py::object self) { return read_store(self.attr("get_peers_file_path")()); }

py::object get_edge_file_path(py::object self) {
    return utils().attr(mode::is_vod(self.attr("mode")) ? "edgesvod" : "edges");
}

py::object get_peers_file_path(py::object self) {
    return utils().attr(mode::is_vod(self.attr("mode")) ? "peersvod" : "peers");
}

// ---------------------------------------------------------------------------------------
// The edge synchroniser

// An origin address goes into a URL: only an IPv4 address or a DNS name (dot-separated
// labels of ASCII letters, digits and "-") keeps the request on port 9099 and its path.
bool is_origin_address(py::handle address) {
    if (!is_str(address)) return false;
    if (truthy(utils().attr("is_valid_ipv4")(address))) return true;
    Py_ssize_t label = 0;  // characters of the current label
    const bool allowed = all_chars(address, [&](Py_UCS4 c) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            return true;
        }
        ++label;
        return is_ascii_alnum(c) || c == '-';
    });
    return allowed && label > 0;
}

// Why the received list cannot replace the local edges, or None when it can: a JSON array
// of records that AddEdge takes, with IPv4 hosts, ports and no (name, host) twice. The
// records are put into `records`.
py::object list_error(py::handle received, py::list& records) {
    if (!PyList_Check(received.ptr())) return py::str("not a JSON array");
    py::object build = kHome("AddEdge");
    py::set pairs;
    for (py::handle item : received) {
        py::object record;
        try {
            record = call_with_keywords(build, item);
            iptables::port_number(record.attr("port"));
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            return e.value();
        }
        // What the edge request takes as a host, so that no received edge is refused after
        // the local ones are gone.
        if (!edges::is_edge_host(utils(), record.attr("host"))) return py::str("a host is no IPv4 address");
        py::tuple pair = py::make_tuple(record.attr("name"), record.attr("host"));
        if (contains(pairs, pair)) return py::str("a name and host twice");
        pairs.add(pair);
        records.append(record);
    }
    return py::none();
}

// The origin's edge list as records, or None after reporting a request failure.
py::object fetch(py::handle origin) {
    const py::str failure(
        "Não foi possível solicitar as edges para a origin, instale a versao mais recente do fenx-net-firewall na "
        "origin para resolver o problema.");
    if (!is_origin_address(origin)) {
        say(failure);
        return py::none();
    }
    py::object received;
    try {
        py::dict headers;
        headers["Content-type"] = "application/json";
        py::object url = py::str("http://{}:9099/get-edges").format(origin);
        received = http::get(kHome, url, headers, kRequestTimeout).attr("json")();
    } catch (py::error_already_set& e) {
        if (!http::is_request_error(kHome, e)) throw;
        say(failure);
        return py::none();
    }
    py::list records;
    if (!list_error(received, records).is_none()) {
        say(failure);
        return py::none();
    }
    return records;
}

// An edge that is no longer there when its turn to be deleted comes (a second record of
// the same id went with the first, or a request deleted it between two steps) is passed over.
void delete_local(py::handle controller, py::handle stored) {
    py::object edge_id = stored.attr("get")("id");
    if (edge_id.is_none()) return;
    try {
        controller.attr("delete_edge")(edge_id, "check_doctor_conf"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(lookup("fastapi", "HTTPException")) || !eq(e.value().attr("status_code"), py::int_(404))) {
            throw;
        }
    }
}

// The set "edges" emptied of the deleted edges' hosts. A request may store an edge between
// two steps of a cycle: its host is put back, so that every stored edge stays admitted.
void clear_edge_set(py::handle controller) {
    utils().attr("clear_rules_for_block")("edges");
    for (py::handle stored : controller.attr("get_edges")()) {
        py::object host = ipset::member_text(stored.attr("get")("host"), ipset::Members::kSingleAddress);
        if (host.is_none()) continue;
        ipset::add(kHome, ipset::Add::kAdd, "edges", host, {"-exist"}, {process::Output::kShown, false});
    }
}

// A received edge that a request stored between two steps of the cycle (the received list
// holds no pair twice) is there already: passed over, as the next cycle replaces it anyway.
void add_received(py::handle controller, py::handle record) {
    try {
        controller.attr("add_edge_method")(record, "set_doctor_conf"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(lookup("fastapi", "HTTPException")) || !eq(e.value().attr("status_code"), py::int_(422)) ||
            controller.attr("edge_repository")
                .attr("find_by_name_and_host")(record.attr("name"), record.attr("host"))
                .is_none()) {
            throw;
        }
    }
}

// One cycle's local changes, each under the firewall lock of its own (one delete, the set's
// clearing, one add), so that a request waits for one step, never for a whole cycle; the fetch
// before them holds no lock.
void replace_local_edges(py::handle self, py::handle records) {
    py::object controller = kHome("EdgesController")("mode"_a = self.attr("mode"), "farnoth"_a = self);
    for (py::handle stored : controller.attr("get_edges")()) delete_local(controller, stored);
    firewall_lock::with_lock([&] { clear_edge_set(controller); });
    for (py::handle record : records) {
        add_received(controller, record);
        say(py::str("edge {} atualizada").format(record.attr("name")));
    }
    say("Todas as edges foram atualizadas");
}

// Endless on its caller's thread, but for interpreter exit: the wait between two cycles
// wakes on the exit signal and the routine returns.
py::object get_edges_routine(py::object self, py::object origin) {
    while (true) {
        py::object records = fetch(origin);
        if (!records.is_none()) replace_local_edges(self, records);
        if (stopping::pause(kCycleWait)) return py::none();
    }
}

}  // namespace

PYBIND11_MODULE(farnoth, m) {
    publish(m, {{"json"},
                {"os"},
                {"subprocess"},
                {"time"},
                {"requests"},
                {"Utils", "fenx.utils"},
                {"EdgesController", "fenx.controllers.talisk"},
                {"PeersController", "fenx.controllers.brasmoor"},
                {"AddEdge", "fenx.models.junwick"},
                {"AddPeer", "fenx.models.hastrel"}});

    using firewall_lock::locked;
    ClassBuilder(m, "LoadEdgesAndPeers")
        .def("__init__", &init, py::arg("mode"), "Makes the loader of the mode pair.")
        .def("farnoth", &farnoth, py::arg("m"),
             "Runs the vod step and, except in the edge mode, puts the stored edges and peers back into their "
             "sets.")
        .def("clear_and_add_peers", locked(&clear_and_add_peers),
             "Empties the mode's peer set and adds every stored peer again.")
        .def("clear_and_add_edges", locked(&clear_and_add_edges),
             "Empties the set \"edges\" and adds every stored edge again.")
        .def("get_edges_method", &get_edges_method,
             "Returns the records of the mode's edges file, or None when it cannot be read.")
        .def("get_peers_method", &get_peers_method,
             "Returns the records of the mode's peers file, or None when it cannot be read.")
        .def("get_edge_file_path", &get_edge_file_path, "Returns the path of the mode's edges file.")
        .def("get_peers_file_path", &get_peers_file_path, "Returns the path of the mode's peers file.")
        .def("get_edges_routine", &get_edges_routine, py::arg("originIp"),
             "Mirrors the origin's edge list every 30 seconds; returns at interpreter exit, else only by raising.")
        .build();
}
