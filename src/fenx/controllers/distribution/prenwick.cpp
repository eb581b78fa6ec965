// The firewall controller of a distribution appliance: it rebuilds the whole firewall from
// the distribution ipset list file, inserts its own tagged rules, reads the filter table
// with its own parser and saves through the save script.
#include "fenx/controllers.hpp"
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

py::object global(const char* name) { return lookup("fenx.controllers.distribution.prenwick", name); }

// A command whose output is of no interest and whose exit status is not examined.
void run_quietly(const py::list& argv) { import("subprocess").attr("run")(argv, "capture_output"_a = true); }

// The rule record of one port entry of a set entry: the entry "public" gives no source.
py::object port_rule(py::handle set_name, py::handle port) {
    py::object dport = port.attr("get")("dstport");
    py::str empty("");
    return global("Iptables")("target"_a = port[py::str("target")], "protocol"_a = port[py::str("protocol")],
                              "src"_a = eq(set_name, py::str("public")) ? py::object(empty)
                                                                        : py::reinterpret_borrow<py::object>(set_name),
                              "dstport"_a = truthy(dport) ? py::str(dport) : empty, "iin"_a = empty,
                              "srcport"_a = empty, "iout"_a = empty, "dst"_a = empty);
}

// What the rebuild reads of one set entry: its name, its type, and whether it is skipped.
struct SetEntry {
    py::object name;
    py::object type;
    bool skipped;
    bool makes_set;
};

SetEntry read_entry(py::handle entry) {
    py::object name = entry.attr("get")("name");
    py::object type = entry.attr("get")("type");
    bool skipped = !truthy(name);
    return {name, type, skipped, !skipped && !eq(name, py::str("public"))};
}

// The members of an entry that its type lets into the set: addresses for "hash:" types,
// member set names for "list:set", none for any other type.
py::object members(const SetEntry& entry, py::handle values) {
    if (truthy(entry.type.attr("startswith")("hash:")) || eq(entry.type, py::str("list:set"))) {
        return py::reinterpret_borrow<py::object>(values);
    }
    return py::list();
}

// An argument the command runner takes: what subprocess would refuse, refused the same way.
void check_argument(py::handle value) {
    py::object encoded = import("os").attr("fsencode")(value);
    if (encoded.contains(py::bytes("\0", 1))) raise(builtin("ValueError")(py::str("embedded null byte")));
}

// Reads the whole file the way the rebuild does, running nothing, so that content the
// rebuild would stumble over raises its error before the live firewall is touched.
void check_shape(py::handle config) {
    for (py::handle item : config.attr("get")("list", py::list())) {
        SetEntry entry = read_entry(item);
        if (entry.skipped) continue;
        if (entry.makes_set) {
            check_argument(entry.name);
            check_argument(entry.type);
            for (py::handle value : members(entry, item.attr("get")("values", py::list()))) check_argument(value);
        }
        for (py::handle port : item.attr("get")("ssh", py::list())) port_rule(entry.name, port);
    }
}

// ---------------------------------------------------------------------------------------
// Operations

void init(py::object self, py::object mode, py::object edge_peer_loader) {
    py::setattr(self, "mode", mode);
    py::setattr(self, "edge_peer_loader", edge_peer_loader);
}

py::object get_tables(py::object self) { return self.attr("_get_tables_internal")(); }

py::object add(py::object self, py::object item) { return self.attr("_add_rule_internal")(item); }

py::object get_tables_internal(py::object) {
    return controllers::table_rows(controllers::filter_listing(), controllers::Listing::kAnyWhitespace);
}

py::object add_rule_internal(py::object, py::object rule) {
    try {
        py::list argv = list_of("iptables", "-A", "INPUT", "-p", rule.attr("protocol"));
        if (truthy(rule.attr("iin"))) {
            argv.append("-i");
            argv.append(rule.attr("iin"));
        }
        py::object src = rule.attr("src");
        // "public" as a source is no restriction.
        if (truthy(src) && !eq(src, py::str("public"))) append_address_match(argv, src, "-s", "src");
        py::object dst = rule.attr("dst");
        if (truthy(dst)) append_address_match(argv, dst, "-d", "dst");
        if (truthy(rule.attr("srcport"))) {
            argv.append("--sport");
            argv.append(rule.attr("srcport"));
        }
        if (truthy(rule.attr("dstport"))) {
            argv.append("--dport");
            argv.append(rule.attr("dstport"));
        }
        for (py::handle word : list_of("-j", rule.attr("target"), "-m", "comment", "--comment", "fenx")) {
            argv.append(word);
        }
        py::object done = import("subprocess").attr("run")(argv, "capture_output"_a = true, "text"_a = true);
        if (eq(done.attr("returncode"), py::int_(0))) return py::str("success");
        return concat("Erro iptables: ", done.attr("stderr"));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return concat("Exceção: ", describe(e));
    }
}

py::object reset(py::object self) {
    // Content the rebuild cannot read must stop it before the flush: half a rebuild leaves
    // the appliance wide open or locked out.
    py::object config = self.attr("_load_distribution_config")();
    check_shape(config);
    if (!truthy(self.attr("clear")())) return py::none();
    self.attr("_flush_tables")();
    self.attr("_apply_basic_rules")();
    self.attr("_apply_ipsets_and_rules")(config);
    try {
        self.attr("edge_peer_loader").attr("farnoth")(self.attr("mode"));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(concat("Erro ao carregar edges/peers: ", describe(e)));
    }
    try {
        global("Utils").attr("policies_patterns")();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(concat("Erro ao aplicar políticas: ", describe(e)));
    }
    return py::none();
}

py::object one(py::object self, py::object number) {
    for (py::handle row : self.attr("_get_tables_internal")()) {
        if (eq(row["num"], number)) return py::reinterpret_borrow<py::object>(row);
    }
    return py::none();
}

py::object load_iptables_rules(py::object, py::object rules) {
    controllers::restore_rules(rules);
    return py::none();
}

py::object save(py::object) {
    try {
        import("subprocess").attr("check_call")(list_of("sh", global("Utils").attr("iptablessave")));
    } catch (py::error_already_set& e) {
        if (!matches(e, "subprocess", "CalledProcessError")) throw;
        return e.value();
    }
    return py::none();
}

py::object flush_tables(py::object) {
    for (const char* table : {"filter", "nat", "mangle"}) run_quietly(list_of("iptables", "-t", table, "-F"));
    return py::none();
}

py::object load_distribution_config(py::object) {
    try {
        return import("json").attr("loads")(read_text(global("Utils").attr("ipsetdistribution")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_ValueError)) throw;
        say(concat("Erro ao carregar ipset-distribution: ", describe(e)));
        py::dict empty;
        empty["list"] = py::list();
        return empty;
    }
}

py::object apply_basic_rules(py::object) {
    const std::initializer_list<std::initializer_list<const char*>> rules = {
        {"-m", "pkttype", "--pkt-type", "multicast", "-j", "ACCEPT"},
        {"-i", "lo", "-j", "ACCEPT"},
        {"-p", "ICMP", "--icmp-type", "8", "-j", "ACCEPT"},
        {"-p", "ICMP", "--icmp-type", "11", "-j", "ACCEPT"},
        {"-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    };
    for (const auto& rule : rules) {
        py::list argv = list_of("iptables", "-A", "INPUT");
        for (const char* word : rule) argv.append(word);
        run_quietly(argv);
    }
    return py::none();
}

py::object apply_ipsets_and_rules(py::object self, py::object config) {
    for (py::handle item : config.attr("get")("list", py::list())) {
        SetEntry entry = read_entry(item);
        if (entry.skipped) continue;
        if (entry.makes_set) {
            self.attr("_ensure_ipset")(entry.name, entry.type);
            self.attr("_populate_ipset")(entry.name, entry.type, item.attr("get")("values", py::list()));
        }
        self.attr("_apply_ssh_rules")(entry.name, item.attr("get")("ssh", py::list()));
    }
    return py::none();
}

py::object ensure_ipset(py::object, py::object name, py::object set_type) {
    run_quietly(list_of("ipset", "create", name, set_type, "-exist"));
    return py::none();
}

py::object populate_ipset(py::object self, py::object name, py::object set_type, py::object values) {
    if (truthy(set_type.attr("startswith")("hash:"))) {
        self.attr("_populate_hash_ipset")(name, values);
    } else if (eq(set_type, py::str("list:set"))) {
        self.attr("_populate_list_ipset")(name, values);
    }
    return py::none();
}

py::object add_members(py::object, py::object name, py::object members) {
    for (py::handle member : members) run_quietly(list_of("ipset", "add", name, member, "-exist"));
    return py::none();
}

py::object apply_ssh_rules(py::object self, py::object name, py::object ssh_rules) {
    for (py::handle port : ssh_rules) {
        py::object result = self.attr("add")(port_rule(name, port));
        if (!eq(result, py::str("success"))) {
            say(concat("Erro ao aplicar regra ", name, ":", port.attr("get")("dstport", "N/A"), " - ", result));
        }
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(prenwick, m) {
    m.attr("subprocess") = import("subprocess");
    m.attr("tempfile") = import("tempfile");
    m.attr("json") = import("json");
    m.attr("BaseController") = lookup("fenx.controllers.velmont", "BaseController");
    m.attr("Iptables") = lookup("fenx.models.nerrowd", "Iptables");
    m.attr("Utils") = lookup("fenx.utils", "Utils");

    ClassBuilder(m, "DistributionController", bases(m.attr("BaseController")))
        .def("__init__", &init, py::arg("mode"), py::arg("edge_peer_loader"))
        .def("getTables", &get_tables)
        .def("add", &add, py::arg("item"))
        .def("_get_tables_internal", &get_tables_internal)
        .def("_add_rule_internal", &add_rule_internal, py::arg("rule"))
        .def("reset", &reset)
        .def("one", &one, py::arg("number"))
        .def("load_iptables_rules", &load_iptables_rules, py::arg("rules"))
        .def("save", &save)
        .def("_flush_tables", &flush_tables)
        .def("_load_distribution_config", &load_distribution_config)
        .def("_apply_basic_rules", &apply_basic_rules)
        .def("_apply_ipsets_and_rules", &apply_ipsets_and_rules, py::arg("config"))
        .def("_ensure_ipset", &ensure_ipset, py::arg("name"), py::arg("set_type"))
        .def("_populate_ipset", &populate_ipset, py::arg("name"), py::arg("set_type"), py::arg("values"))
        .def("_populate_hash_ipset", &add_members, py::arg("name"), py::arg("values"))
        .def("_populate_list_ipset", &add_members, py::arg("name"), py::arg("subsets"))
        .def("_apply_ssh_rules", &apply_ssh_rules, py::arg("name"), py::arg("ssh_rules"))
        .build();
}
