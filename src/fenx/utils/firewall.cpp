// FirewallUtils: the firewall work behind a controller's rebuild of its mode's template,
// with the real tools. The template's sets become live sets, its port entries INPUT rules
// matching those sets; the rules the template rebuild sets up carry the default tag, the
// rules added for a user the user tag, so that saving finds them again.
//
// The filter table is never open on the way: clear() closes it in one `iptables-restore`
// (every rule and user chain gone, INPUT and FORWARD DROP, loopback and established
// connections still let in), load_ipsets hands every set to one `ipset restore`, and the
// rules that apply_defaults and apply_rules prepare wait in FirewallUtils._pending for
// apply_policies, which commits the whole table, policies and rules, in one more
// `iptables-restore`: the table goes from closed to complete in one step, and a rule the
// tool refuses changes nothing.
#include "fenx/fenx.hpp"
#include "fenx/restore.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("fenx.utils.firewall");

py::object firewall_utils() { return kHome("FirewallUtils"); }

void restore_sets(const py::list& lines) {
    if (py::len(lines) == 0) return;
    process::check_fed(kHome, process::Argv{"ipset", "-exist", "restore"}, restore::input(lines));
}

// Rules for apply_policies to put in.
void stage(const py::list& lines) { firewall_utils().attr("_pending").attr("extend")(lines); }

// The filter table as a restore writes it: the closed policies, then `rules`.
py::bytes filter_table(const py::list& rules) {
    py::list lines = list_of("*filter", ":INPUT DROP [0:0]", ":FORWARD DROP [0:0]", ":OUTPUT ACCEPT [0:0]");
    for (py::handle line : rules) lines.append(line);
    lines.append("COMMIT");
    return restore::input(lines);
}

// The rules that keep an appliance reachable from itself and its open connections, tagged
// `tag` (none when null).
py::list reachable(const char* tag) {
    py::list lines;
    for (const iptables::Rule& rule : iptables::reachable_rules(tag)) lines.append(restore::rule_line(rule));
    return lines;
}

// The names of the live sets.
py::object live_sets() {
    process::Argv argv{"ipset", "list", "-n"};
    return builtin("frozenset")(
        process::check(kHome, argv, process::Output::kStdout).out_text().attr("splitlines")());
}

// ---------------------------------------------------------------------------------------

// Empties the filter table of its rules and user chains and closes it (see the top of the
// file), in one step; true when the tool took it. What follows until apply_policies is one
// rebuild of the whole table.
py::object clear() {
    py::object fw = firewall_utils();
    py::setattr(fw, "_pending", py::list());
    py::setattr(fw, "_whole_table", py::bool_(true));
    try {
        process::check_fed(kHome, process::Argv{"iptables-restore"}, filter_table(reachable(nullptr)));
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(kHome, e)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

// A set that exists keeps what it holds.
py::object create_ipset(py::object name, py::object type, py::object addresses) {
    py::list lines;
    restore::add_set(lines, name, type, addresses);
    restore_sets(lines);
    return py::none();
}

// Every set entry of the template as a live set holding exactly its values.
py::object load_ipsets(py::object config) {
    restore_sets(restore::template_sets(config, live_sets()));
    return py::none();
}

py::object apply_defaults() {
    py::list lines = reachable(iptables::kDefaultTag);
    iptables::Rule ping;
    ping.words({"-p", "icmp", "--icmp-type", "8", "-j", "ACCEPT"}).tag(iptables::kDefaultTag);
    lines.append(restore::rule_line(ping));
    stage(lines);
    return py::none();
}

py::object apply_rules(py::object config) {
    stage(restore::template_rules(config));
    return py::none();
}

// The policies, and every rule prepared since clear(), in one restore: after a clear() the
// whole filter table, else the policies alone, keeping the rules there are.
py::object apply_policies() {
    py::object fw = firewall_utils();
    py::list pending = fw.attr("_pending");
    const bool whole_table = truthy(fw.attr("_whole_table"));
    py::setattr(fw, "_pending", py::list());
    py::setattr(fw, "_whole_table", py::bool_(false));
    process::Argv argv{"iptables-restore"};
    if (!whole_table) argv.add("--noflush");
    process::check_fed(kHome, argv, filter_table(pending));
    return py::none();
}

// Appends the rule of an Iptables record; (True, "") when the tool took it, else
// (False, the tool's message). An empty field adds no option; a source or destination
// without a "." names a set. A text that may not stand in a rule runs nothing.
py::object add_rule(py::object item, py::object is_user_rule) {
    iptables::Fields fields{item.attr("protocol"), item.attr("iin"),     item.attr("src"),   item.attr("srcport"),
                            item.attr("dst"),      item.attr("dstport"), item.attr("target")};
    iptables::Style style;
    style.filter_table = true;
    style.tag = truthy(is_user_rule) ? iptables::kUserTag : iptables::kDefaultTag;
    iptables::Rule rule = iptables::request_rule(fields, style);
    if (!rule.refused().is_none()) return py::make_tuple(false, py::str(rule.refused()));
    process::Completed done = process::run(kHome, rule.argv(), process::Output::kCaptured);
    if (done.ok()) return py::make_tuple(true, py::str(""));
    return py::make_tuple(false, done.err_text().attr("strip")());
}

}  // namespace

PYBIND11_MODULE(firewall, m) {
    using fenx::firewall_lock::locked;
    publish(m, {{"subprocess"}});
    ClassBuilder(m, "FirewallUtils")
        .attr("_pending", py::list())
        .attr("_whole_table", py::bool_(false))
        .def_static("clear", locked(&clear),
                    "Empties the filter table and closes it, starting a rebuild afresh; tells whether it worked.")
        .def_static("load_ipsets", locked(&load_ipsets), py::arg("config"),
                    "Creates the live sets of an ipset list file's set entries, each holding exactly its values.")
        .def_static("apply_defaults", locked(&apply_defaults),
                    "Prepares the default rules (loopback, established connections, ping) for apply_policies.")
        .def_static("apply_rules", locked(&apply_rules), py::arg("config"),
                    "Prepares the port rules of an ipset list file's set entries for apply_policies.")
        .def_static("apply_policies", locked(&apply_policies),
                    "Sets the chain policies and puts in every rule prepared since clear(), in one restore.")
        .def_static("create_ipset", locked(&create_ipset), py::arg("name"), py::arg("type"), py::arg("addresses"),
                    "Creates a live set of the type when missing and adds the addresses.")
        .def_static("add_rule", locked(&add_rule), py::arg("item"), py::arg("is_user_rule") = true,
                    "Appends the rule of the record to chain INPUT; returns (success, message).")
        .build();
}
