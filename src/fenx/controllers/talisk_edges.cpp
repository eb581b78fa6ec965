// EdgesController: the edge operations of the host API, which keep the edges file, the set
// "edges", the edge port rule, the health-check snippets and the saved rules in step; and
// the re-application of one stored edge for the loader.
//
// Every client error is raised before anything changes, the port check included, so that a
// refused add or update leaves the stored edges, the set and the rules as they were; an add
// that fails after its record was stored takes the record and the set member back.
#include "talisk.hpp"

#include "fenx/edges.hpp"

namespace fenx::talisk {

namespace {

using process::Argv;
using process::Output;

py::object utils() { return kHome("Utils"); }

[[noreturn]] void refuse(const char* status, py::handle detail) {
    raise(kHome("HTTPException")(kHome("HTTPStatus").attr(status), detail));
}

[[noreturn]] void not_found() { refuse("NOT_FOUND", py::str("Edge not found")); }

// An edge is one host (fenx/edges.hpp says which).
void require_ipv4(py::handle host) {
    if (!edges::is_edge_host(utils(), host)) refuse("UNPROCESSABLE_ENTITY", py::str("Invalid IPv4 address"));
}

[[noreturn]] void duplicate(py::handle name, py::handle host) {
    refuse("UNPROCESSABLE_ENTITY", py::str("An edge with name {} and host {} already exists").format(name, host));
}

// The port text of the rule test and of the rule: one text per port however the request
// wrote it, and a refusal for what is no port at all.
py::str rule_port(py::handle port) { return py::str(iptables::port_number(port)); }

// Puts `host` into the live set "edges", reporting each step.
void put_into_set(py::handle host) {
    try {
        ipset::create(kHome, "edges", {"-exist", "hash:net"}, {Output::kShown, true});
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(e.value());
    }
    if (ipset::test(kHome, "edges", host, {Output::kCaptured, false}).ok()) {
        say(py::str("O host {} já existe no conjunto 'edges'.").format(host));
        return;
    }
    try {
        ipset::add(kHome, ipset::Add::kAppend, "edges", host, {}, {Output::kShown, true});
        say(py::str("Host {} adicionado ao conjunto 'edges'.").format(host));
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(kHome, e)) throw;
        say(py::str("Erro ao executar comando subprocess: {}").format(e.value()));
    }
}

// The ipset list file, or {"list": []} (reported) when it is missing or not JSON.
py::object read_list_file(py::handle path) {
    try {
        return read_json(kHome, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !matches(e, "json", "JSONDecodeError")) throw;
        say(load_error(e.value()));
        return empty_list_file();
    }
}

// Whether a stored edge of another id has `host`: the host then stays admitted.
bool held_by_another(py::handle repository, py::handle edge_id, py::handle host) {
    for (py::handle stored : repository.attr("all")()) {
        if (stored.attr("get")("id").not_equal(edge_id) && eq(stored.attr("get")("host"), host)) return true;
    }
    return false;
}

// Takes `host` out of the "edges" entries of the ipset list files an edge add records it in
// (the loader's, and the vod mode's own), so that a deleted edge does not come back into the
// set at the next load. A file that is missing or no JSON holds nothing to take out (a load
// would not read it either); one that holds the host and cannot be rewritten raises.
void forget_in_list_files(py::handle self, py::handle host) {
    py::list paths = list_of(utils().attr("ipsetlist"));
    if (mode::is_vod(self.attr("mode"))) paths.append(utils().attr("vodjson"));
    for (py::handle path : paths) {
        py::object document;
        try {
            document = read_json(kHome, path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError) && !matches(e, "json", "JSONDecodeError")) throw;
            continue;
        }
        py::object entries = PyDict_Check(document.ptr()) ? document.attr("get")("list") : py::none();
        if (!PyList_Check(entries.ptr())) continue;
        bool changed = false;
        for (py::handle entry : entries) {
            if (!PyDict_Check(entry.ptr()) || !eq(entry.attr("get")("name"), py::str("edges"))) continue;
            py::object values = entry.attr("get")("values");
            if (!PyList_Check(values.ptr())) continue;
            py::list kept;
            for (py::handle value : values) {
                if (!eq(value, host)) kept.append(value);
            }
            if (py::len(kept) == py::len(values)) continue;
            entry[py::str("values")] = kept;
            changed = true;
        }
        if (changed) write_atomic(kHome, py::reinterpret_borrow<py::object>(path), json_indented(kHome, document));
    }
}

// Takes back what a failed add did before its error goes on, so that a retry is not refused
// as a duplicate: the record (its id is new, so it is the only one) and, as a delete does,
// the host from the set unless another stored edge has it; a save that ran is made again.
// The port rule stays: it admits members of the set only, an earlier edge may have made it
// and still need it (a delete leaves it too), and the retry finds it. So do the snippets: a
// retry writes them again, and the location snippet of the name may be another edge's.
// Best effort: a failure here must not hide the error that made the add fail.
void take_back(py::handle self, py::handle edge_id, py::handle host, bool saved) {
    try {
        py::object repository = self.attr("edge_repository");
        if (!held_by_another(repository, edge_id, host)) {
            self.attr("ipset_delete_edges")(host);
            forget_in_list_files(self, host);
        }
        repository.attr("delete_by_id")(edge_id);
        if (saved) self.attr("grennet").attr("save")();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    }
}

}  // namespace

void controller_init(py::object self, py::object mode, py::object farnoth) {
    self.attr("mode") = mode;
    self.attr("path") = utils().attr("get_edge_file_path")(mode);
    self.attr("grennet") = kHome("CommonController")("mode"_a = mode, "farnoth"_a = farnoth);
    self.attr("edge_repository") = kHome("EdgeRepository")("mode"_a = mode);
}

py::object add_edge(py::object self, py::object aps, py::object host) {
    ipset::create(kHome, "edges", {"-exist", "hash:net", "hashsize", "1024", "family", "inet"},
                  {Output::kShown, false});
    try {
        ipset::add(kHome, ipset::Add::kAppend, "edges", host, {}, {Output::kShown, false});
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return e.value();
    }
    py::object rows = self.attr("grennet").attr("getTables")();
    py::str port = rule_port(aps.attr("port"));
    iptables::ensure_port_rule(utils(), rows, py::str("edges"), port);
    return py::none();
}

py::object add_edges_rules(py::object, py::object edge) {
    // A stored host that is no address (a hand-edited file) reaches neither file nor set.
    py::object host = ipset::kept_member(edge.attr("host"), ipset::Members::kSingleAddress);
    if (host.is_none()) return py::none();
    py::object path = utils().attr("ipsetlist");
    bool recorded = false;
    py::object document = read_list_file(path);
    for (py::handle entry : document["list"]) {
        if (!eq(entry.attr("get")("name"), py::str("edges"))) continue;
        recorded = true;
        py::object values = entry.attr("get")("values", py::list()) + list_of(host);
        entry[py::str("values")] = builtin("list")(builtin("dict").attr("fromkeys")(values));
        try {
            write_atomic(kHome, path, json_indented(kHome, document));
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            say(py::str("Error writing to JSON file: {}").format(e.value()));
        }
        put_into_set(host);
    }
    // Without an "edges" entry (the vod mode records its edges elsewhere) the host still
    // belongs in the live set: a reload that emptied the set must put it back.
    if (!recorded) put_into_set(host);
    return py::none();
}

py::object ipset_delete_edges(py::object, py::object ips) {
    process::Completed done = ipset::remove(kHome, "edges", ips, {"-exist"}, {Output::kShown, false});
    if (!done.ok() && ipset::holds(kHome, "edges", ips)) {
        raise(kHome("subprocess").attr("CalledProcessError")(done.status(), done.process().attr("args")));
    }
    return py::none();
}

py::object get_edges(py::object self) { return self.attr("edge_repository").attr("all")(); }

py::object add_edge_method(py::object self, py::object aps, py::object set_doctor_conf) {
    py::object host = aps.attr("host");
    py::object name = aps.attr("name");
    require_ipv4(host);
    py::object repository = self.attr("edge_repository");
    if (!repository.attr("find_by_name_and_host")(name, host).is_none()) duplicate(name, host);
    iptables::port_number(aps.attr("port"));

    py::object record = aps.attr("dict")();
    py::object edge_id = new_edge_id();
    record[py::str("id")] = edge_id;
    repository.attr("create")(record);
    bool saved = false;
    try {
        self.attr("add_edge")(aps, host);
        if (truthy(set_doctor_conf)) kHome("EdgeNginxManager").attr("add_edge")(name, host);
        self.attr("grennet").attr("save")();
        saved = true;
        utils().attr("add_edge_rules")(self.attr("mode"));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        take_back(self, edge_id, host, saved);
        throw;
    }
    return py::none();
}

py::object delete_edge(py::object self, py::object edge_id, py::object check_doctor_conf) {
    py::object repository = self.attr("edge_repository");
    py::object record = repository.attr("find_by_id")(edge_id);
    if (record.is_none()) not_found();
    py::object name = record[py::str("name")];
    py::object host = record[py::str("host")];
    // Revoke, then forget: the host leaves the set and the list files before the record
    // leaves the edges file, so that a removal that fails (it raises) or a process killed
    // half-way leaves a record that a retry, or the loader, still reaches.
    if (!held_by_another(repository, edge_id, host)) {
        self.attr("ipset_delete_edges")(host);
        forget_in_list_files(self, host);
    }
    repository.attr("delete_by_id")(edge_id);
    if (truthy(check_doctor_conf)) kHome("EdgeNginxManager").attr("remove_edge")(name, host, self.attr("path"));
    self.attr("grennet").attr("save")();
    return py::none();
}

py::object update(py::object self, py::object edge_id, py::object data) {
    py::object host = data.attr("host");
    py::object name = data.attr("name");
    require_ipv4(host);
    py::object repository = self.attr("edge_repository");
    if (repository.attr("find_by_id")(edge_id).is_none()) not_found();
    // Every check before the delete: a refused update must leave the old edge in place. A
    // record of another id with the new pair is a duplicate even when the pair is unchanged.
    for (py::handle record : repository.attr("all")()) {
        if (record.attr("get")("id").not_equal(edge_id) && eq(record["name"], name) && eq(record["host"], host)) {
            duplicate(name, host);
        }
    }
    iptables::port_number(data.attr("port"));
    self.attr("delete_edge")(edge_id);
    self.attr("add_edge_method")(data);
    return py::none();
}

py::object one_edge(py::object self, py::object name) {
    py::object found = self.attr("edge_repository").attr("find_all_by_name")(name);
    if (!truthy(found)) not_found();
    return found;
}

py::object find_edge_by_id(py::object self, py::object edge_id) {
    py::object record = self.attr("edge_repository").attr("find_by_id")(edge_id);
    if (record.is_none()) not_found();
    return record;
}

}  // namespace fenx::talisk
