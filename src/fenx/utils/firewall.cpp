// FirewallUtils: the firewall work behind a controller's rebuild of its mode's template,
// with the real tools. The template's sets become live sets, its port entries INPUT rules
// matching those sets; the rules the template rebuild sets up carry the default tag, the
// rules added for a user the user tag, so that saving finds them again.
//
// The rebuild runs two processes, not one per rule and member: load_ipsets hands every set
// to one `ipset restore`, and the rules that apply_defaults and apply_rules prepare wait
// in FirewallUtils._pending for apply_policies, which puts them in together with the
// policies in one `iptables-restore`: the filter table goes from cleared to complete in one
// step, and a rule the tool refuses changes nothing. clear() starts a rebuild afresh.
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

// ---------------------------------------------------------------------------------------

// Flushes the filter rules and user chains and opens the policies; true when every
// command succeeded.
py::object clear() {
    py::setattr(firewall_utils(), "_pending", py::list());
    const std::initializer_list<std::initializer_list<const char*>> commands = {
        {"-F"}, {"-X"}, {"-P", "INPUT", "ACCEPT"}, {"-P", "FORWARD", "ACCEPT"}, {"-P", "OUTPUT", "ACCEPT"},
    };
    for (const auto& command : commands) {
        process::Argv argv{"iptables", "-t", "filter"};
        if (!process::run(kHome, argv.add(command), process::Output::kShown).ok()) return py::bool_(false);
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

// Every set entry of the template as a live set holding its values.
py::object load_ipsets(py::object config) {
    restore_sets(restore::template_sets(config));
    return py::none();
}

py::object apply_defaults() {
    using iptables::Rule;
    py::list lines;
    for (Rule rule : {Rule().words({"-i", "lo", "-j", "ACCEPT"}),
                      Rule().words({"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"}),
                      Rule().words({"-p", "icmp", "--icmp-type", "8", "-j", "ACCEPT"})}) {
        lines.append(restore::rule_line(rule.tag(iptables::kDefaultTag)));
    }
    stage(lines);
    return py::none();
}

py::object apply_rules(py::object config) {
    stage(restore::template_rules(config));
    return py::none();
}

// The policies, and every rule prepared since clear(), in one restore that keeps the rules
// already in the table.
py::object apply_policies() {
    py::list pending = firewall_utils().attr("_pending");
    py::setattr(firewall_utils(), "_pending", py::list());
    py::list lines = list_of("*filter", ":INPUT DROP [0:0]", ":FORWARD DROP [0:0]", ":OUTPUT ACCEPT [0:0]");
    for (py::handle line : pending) lines.append(line);
    lines.append("COMMIT");
    process::check_fed(kHome, process::Argv{"iptables-restore", "--noflush"}, restore::input(lines));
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
    m.attr("subprocess") = import("subprocess");
    ClassBuilder(m, "FirewallUtils")
        .attr("_pending", py::list())
        .def_static("clear", locked(&clear))
        .def_static("load_ipsets", locked(&load_ipsets), py::arg("config"))
        .def_static("apply_defaults", locked(&apply_defaults))
        .def_static("apply_rules", locked(&apply_rules), py::arg("config"))
        .def_static("apply_policies", locked(&apply_policies))
        .def_static("create_ipset", locked(&create_ipset), py::arg("name"), py::arg("type"), py::arg("addresses"))
        .def_static("add_rule", locked(&add_rule), py::arg("item"), py::arg("is_user_rule") = true)
        .build();
}
