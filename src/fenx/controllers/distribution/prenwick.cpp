// The firewall controller of a distribution appliance: it rebuilds the whole firewall from
// the distribution ipset list file, inserts its own tagged rules, reads the filter table
// with its own parser and saves through the save script.
#include "fenx/controllers.hpp"
#include "fenx/fenx.hpp"
#include "fenx/restore.hpp"
#include "fenx/snapshot.hpp"

namespace {

using namespace fenx;
using firewall_lock::locked;

constexpr Module kHome("fenx.controllers.distribution.prenwick");

// A command whose output is of no interest and whose exit status is not examined.
void run_quietly(const process::Argv& argv) { process::run(kHome, argv, process::Output::kCaptured); }

// The rule record of one port entry of a set entry: the entry "public" gives no source.
py::object port_rule(py::handle set_name, py::handle port) {
    py::object dport = port.attr("get")("dstport");
    py::str empty("");
    return kHome("Iptables")("target"_a = port[py::str("target")], "protocol"_a = port[py::str("protocol")],
                             "src"_a = eq(set_name, py::str("public"))
                                           ? py::object(empty)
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

// "values" and "ssh" of a set entry, lists when they are there.
py::object entry_values(py::handle entry) { return restore::list_member(entry, "values"); }
py::object entry_ports(py::handle entry) { return restore::list_member(entry, "ssh"); }

// The members of an entry that its type lets into the set: addresses for "hash:" types,
// member set names for "list:set", none for any other type.
py::object members(const SetEntry& entry, py::handle values) {
    if (truthy(entry.type.attr("startswith")("hash:")) || eq(entry.type, py::str("list:set"))) {
        return py::reinterpret_borrow<py::object>(values);
    }
    return py::list();
}

// A word of a set command: a text that can stand in one argument of the tool.
void check_argument(py::handle value) {
    py::object refused = restore::argument_error(value);
    if (!refused.is_none()) raise(refused);
}

// The members of an entry that its set takes (restore.hpp): a stored value ipset would
// refuse is left out, with a printed line when `report`.
py::list usable_values(const SetEntry& entry, py::handle values, bool report) {
    return restore::usable_members(kHome("Utils").attr("ipsetdistribution"), entry.name, entry.type, values,
                                   report);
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
            for (py::handle value : members(entry, usable_values(entry, entry_values(item), false))) {
                check_argument(value);
            }
        }
        for (py::handle port : entry_ports(item)) port_rule(entry.name, port);
    }
}

// Whether something is at the distribution file's path but does not parse, or is a link
// that leads nowhere: the rebuild then stops before the clear, as nothing tells which sets
// and rules it meant. Only a path with nothing at all is the fresh appliance's missing file.
bool unreadable(py::handle path) {
    if (!lexists(kHome, path)) return false;
    try {
        read_json(kHome, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_FileNotFoundError)) throw;
        return true;
    }
    return false;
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
    return controllers::filter_rows(kHome, controllers::Listing::kAnyWhitespace);
}

// The rule of an Iptables record as this controller inserts it: "-p" and "-j" always, the
// source "public" for none, tagged "fenx".
iptables::Rule inserted_rule(py::handle rule) {
    iptables::Fields fields{rule.attr("protocol"), rule.attr("iin"),     rule.attr("src"),   rule.attr("srcport"),
                            rule.attr("dst"),      rule.attr("dstport"), rule.attr("target")};
    iptables::Style style;
    style.protocol_always = true;
    style.target_always = true;
    style.open_source = "public";
    return iptables::request_rule(fields, style);
}

// A text that may not stand in a rule fails like any other error here, before iptables runs.
py::object add_rule_internal(py::object, py::object rule) {
    try {
        iptables::Rule built = inserted_rule(rule);
        if (!built.refused().is_none()) raise(built.refused());
        process::Completed done = process::run(kHome, built.argv(), process::Output::kCaptured);
        if (done.ok()) return py::str("success");
        return py::str("Erro iptables: {}").format(done.err_text());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::str("Exceção: {}").format(e.value());
    }
}

// The filter table as `iptables -S` lists it.
py::list filter_listing() {
    process::Argv argv{"iptables", "-t", "filter", "-S"};
    return process::check(kHome, argv, process::Output::kStdout).out_text().attr("splitlines")();
}

constexpr const char* kPolicies[] = {"-P INPUT DROP", "-P FORWARD DROP", "-P OUTPUT ACCEPT"};
constexpr size_t kPolicyRules = 3;

// The default policies. They report a command that fails and return as if they had
// applied: what they leave tells (the policies in force, their three rules appended).
// A policy step that did not apply is an error, reported as the step reports it.
void apply_policies() {
    try {
        const size_t rules_before = py::len(filter_listing());
        kHome("Utils").attr("policies_patterns")();
        py::list after = filter_listing();
        bool applied = py::len(after) == rules_before + kPolicyRules;
        for (size_t i = 0; i < std::size(kPolicies); ++i) {
            applied = applied && i < py::len(after) && eq(after[i], py::str(kPolicies[i]));
        }
        if (!applied) raise(PyExc_RuntimeError, py::str("as políticas padrão não foram aplicadas"));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(py::str("Erro ao aplicar políticas: {}").format(e.value()));
        throw;
    }
}

// The rebuild after the gate: flush, base rules, sets and port rules, the loader and the
// default policies, in the order a distribution appliance is set up. The policies INPUT
// and FORWARD are closed from the start (the base rules let in loopback and established
// connections), so that a rebuild that stops half-way, killed even, leaves the appliance
// closed; the default policies then set them as a distribution appliance has them.
void rebuild(py::handle self, py::handle config) {
    snapshot::close_policies(kHome);
    self.attr("_flush_tables")();
    self.attr("_apply_basic_rules")();
    self.attr("_apply_ipsets_and_rules")(config);
    try {
        self.attr("edge_peer_loader").attr("farnoth")(self.attr("mode"));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(py::str("Erro ao carregar edges/peers: {}").format(e.value()));
    }
    apply_policies();
}

// What a distribution appliance keeps of its file when its firewall was open and the
// rebuild fails: the sets as the rebuild makes them (existing members stay), and the port
// rules of every entry, "public" included.
snapshot::ClosedTable closed_file(py::handle config) {
    snapshot::ClosedTable closed;
    for (py::handle item : config.attr("get")("list", py::list())) {
        SetEntry entry = read_entry(item);
        if (entry.skipped) continue;
        if (entry.makes_set) {
            closed.add_set(entry.name, entry.type,
                           members(entry, usable_values(entry, entry_values(item), false)));
        }
        for (py::handle port : entry_ports(item))
            closed.rules.push_back(inserted_rule(port_rule(entry.name, port)));
    }
    return closed;
}

// Content the rebuild cannot read stops it before the gate: half a rebuild leaves the
// appliance wide open or locked out. From the gate on, a step that fails puts the rules
// of the three tables and the sets back as they were before the error goes on, or, where
// the filter table was open (a boot), closes it with the file's port rules and says so.
// The sets are taken after the gate, which touches no set: a gate that stays shut runs
// nothing else.
py::object reset(py::object self) {
    snapshot::require_tools();
    py::object config = self.attr("_load_distribution_config")();
    if (unreadable(kHome("Utils").attr("ipsetdistribution"))) return py::none();
    check_shape(config);
    snapshot::Firewall before(kHome, {"filter", "nat", "mangle"});
    before.take_rules();
    bool opened = false;
    try {
        snapshot::guarded(
            before,
            [&] {
                if (!truthy(self.attr("clear")())) return;
                opened = true;
                before.take_sets();
                rebuild(self, config);
            },
            [&] { return closed_file(config); });
    } catch (py::error_already_set& e) {
        snapshot::report_reset(before.ending(), e.value());
        throw;
    }
    // A clear that reports failure may still have done part of its work.
    if (!opened) before.put_back();
    return py::none();
}

py::object one(py::object self, py::object number) {
    return controllers::row_numbered(self.attr("_get_tables_internal")(), number);
}

py::object load_iptables_rules(py::object, py::object rules) {
    return controllers::load_iptables_rules(kHome, rules);
}

py::object save(py::object) {
    try {
        process::check(kHome, process::Argv{"sh"}.add(kHome("Utils").attr("iptablessave")));
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(kHome, e)) throw;
        return e.value();
    }
    return py::none();
}

py::object flush_tables(py::object) {
    for (const char* table : {"filter", "nat", "mangle"})
        run_quietly(process::Argv{"iptables", "-t", table, "-F"});
    return py::none();
}

py::object load_distribution_config(py::object) {
    try {
        return read_json(kHome, kHome("Utils").attr("ipsetdistribution"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_ValueError)) throw;
        say(py::str("Erro ao carregar ipset-distribution: {}").format(e.value()));
        return empty_list_file();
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
        process::check(kHome, process::Argv{"iptables", "-A", "INPUT"}.add(rule), process::Output::kCaptured);
    }
    return py::none();
}

py::object apply_ipsets_and_rules(py::object self, py::object config) {
    for (py::handle item : config.attr("get")("list", py::list())) {
        SetEntry entry = read_entry(item);
        if (entry.skipped) continue;
        if (entry.makes_set) {
            self.attr("_ensure_ipset")(entry.name, entry.type);
            self.attr("_populate_ipset")(entry.name, entry.type, usable_values(entry, entry_values(item), true));
        }
        self.attr("_apply_ssh_rules")(entry.name, entry_ports(item));
    }
    return py::none();
}

py::object ensure_ipset(py::object, py::object name, py::object set_type) {
    ipset::create(kHome, name, {set_type, "-exist"}, {process::Output::kCaptured, false});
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
    for (py::handle member : members)
        ipset::add(kHome, ipset::Add::kAdd, name, member, {"-exist"}, {process::Output::kCaptured, false});
    return py::none();
}

py::object apply_ssh_rules(py::object self, py::object name, py::object ssh_rules) {
    for (py::handle port : ssh_rules) {
        py::object result = self.attr("add")(port_rule(name, port));
        if (!eq(result, py::str("success"))) {
            say(py::str("Erro ao aplicar regra {}:{} - {}")
                    .format(name, port.attr("get")("dstport", "N/A"), result));
        }
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(prenwick, m) {
    publish(m, {{"subprocess"},
                {"tempfile"},
                {"json"},
                {"re"},
                {"BaseController", "fenx.controllers.velmont"},
                {"Iptables", "fenx.models.nerrowd"},
                {"Utils", "fenx.utils"}});
    publish_file_modules(m);

    ClassBuilder(m, "DistributionController", bases(m.attr("BaseController")))
        .def("__init__", &init, py::arg("mode"), py::arg("edge_peer_loader"),
             "Makes the firewall controller of the distribution mode, with the loader or None.")
        .def("getTables", &get_tables,
             "Returns the rules of the filter table, one mapping a rule, in listing order.")
        .def("add", locked(&add), py::arg("item"),
             "Appends the rule of the record to chain INPUT, tagged \"fenx\"; returns \"success\" or the error.")
        .def("_get_tables_internal", &get_tables_internal)
        .def("_add_rule_internal", locked(&add_rule_internal), py::arg("rule"))
        .def("reset", locked(&reset),
             "Rebuilds the filter, nat and mangle tables from the distribution ipset list file, then the edges "
             "and peers.")
        .def("one", &one, py::arg("number"), "Returns the rule of the filter table with that number, or None.")
        .def("load_iptables_rules", locked(&load_iptables_rules), py::arg("rules"),
             "Hands the rule lines, joined, to iptables-restore.")
        .def("save", locked(&save),
             "Saves the live rules through the save script; returns the process error when it fails.")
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
