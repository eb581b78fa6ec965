// FirewallUtils: the firewall work behind a controller's rebuild of its mode's template,
// with the real tools. The template's sets become live sets, its port entries INPUT rules
// matching those sets; the rules the template rebuild sets up carry the tag "fenx-default",
// the rules added for a user "fenx-user", so that saving finds them again.
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

py::object firewall_utils() { return lookup("fenx.utils.firewall", "FirewallUtils"); }

// Runs a command that must succeed: a refusal raises the process error.
void must_run(const py::list& argv) { import("subprocess").attr("check_call")(argv); }

// `iptables` with `words`, appended to chain INPUT of the filter table, tagged.
py::list input_rule(std::initializer_list<const char*> words, const char* tag) {
    py::list argv = list_of("iptables", "-t", "filter", "-A", "INPUT");
    for (const char* word : words) argv.append(word);
    for (const char* word : {"-m", "comment", "--comment"}) argv.append(word);
    argv.append(tag);
    return argv;
}

void extend(py::list& argv, std::initializer_list<py::object> words) {
    for (const py::object& word : words) argv.append(word);
}

// ---------------------------------------------------------------------------------------

// Flushes the filter rules and user chains and opens the policies; true when every
// command succeeded.
py::object clear() {
    const std::initializer_list<std::initializer_list<const char*>> commands = {
        {"-F"}, {"-X"}, {"-P", "INPUT", "ACCEPT"}, {"-P", "FORWARD", "ACCEPT"}, {"-P", "OUTPUT", "ACCEPT"},
    };
    for (const auto& command : commands) {
        py::list argv = list_of("iptables", "-t", "filter");
        for (const char* word : command) argv.append(word);
        if (!eq(import("subprocess").attr("run")(argv).attr("returncode"), py::int_(0))) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object create_ipset(py::object name, py::object type, py::object addresses) {
    must_run(list_of("ipset", "create", name, type, "-exist"));
    for (py::handle address : addresses) must_run(list_of("ipset", "add", name, address, "-exist"));
    return py::none();
}

// Every set entry of the template as a live set holding its values; a set that exists
// keeps what it holds.
py::object load_ipsets(py::object config) {
    for (py::handle entry : config["list"]) {
        firewall_utils().attr("create_ipset")(entry["name"], entry["type"], entry.attr("get")("values", py::list()));
    }
    return py::none();
}

py::object apply_defaults() {
    for (const auto& words : {
             std::initializer_list<const char*>{"-i", "lo", "-j", "ACCEPT"},
             std::initializer_list<const char*>{"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j",
                                                "ACCEPT"},
             std::initializer_list<const char*>{"-p", "icmp", "--icmp-type", "8", "-j", "ACCEPT"},
         }) {
        must_run(input_rule(words, "fenx-default"));
    }
    return py::none();
}

// One rule per port entry. The set match comes first so that the listing shows
// "match-set <name>" right after the addresses, where the table parser looks for it.
py::object apply_rules(py::object config) {
    for (py::handle entry : config["list"]) {
        for (py::handle port : entry.attr("get")("ssh", py::list())) {
            py::list argv = list_of("iptables", "-t", "filter", "-A", "INPUT", "-p", port["protocol"]);
            extend(argv, {py::str("-m"), py::str("set"), py::str("--match-set"), entry["name"], py::str("src")});
            py::object dport = port.attr("get")("dstport");
            if (truthy(dport)) extend(argv, {py::str("--dport"), py::str(dport)});
            extend(argv, {py::str("-j"), port["target"], py::str("-m"), py::str("comment"), py::str("--comment"),
                          py::str("fenx-default")});
            must_run(argv);
        }
    }
    return py::none();
}

py::object apply_policies() {
    for (const auto& [chain, policy] : {std::pair<const char*, const char*>{"INPUT", "DROP"},
                                        {"FORWARD", "DROP"},
                                        {"OUTPUT", "ACCEPT"}}) {
        must_run(list_of("iptables", "-t", "filter", "-P", chain, policy));
    }
    return py::none();
}

// Appends the rule of an Iptables record; (True, "") when the tool took it, else
// (False, the tool's message). An empty field adds no option; a source or destination
// without a "." names a set.
py::object add_rule(py::object item, py::object is_user_rule) {
    py::list argv = list_of("iptables", "-t", "filter", "-A", "INPUT");
    auto option = [&](const char* flag, const char* field) {
        py::object value = item.attr(field);
        if (truthy(value)) extend(argv, {py::str(flag), value});
    };
    auto address = [&](const char* flag, const char* field, const char* direction) {
        py::object value = item.attr(field);
        if (truthy(value)) append_address_match(argv, value, flag, direction);
    };
    option("-p", "protocol");
    option("-i", "iin");
    address("-s", "src", "src");
    address("-d", "dst", "dst");
    option("--sport", "srcport");
    option("--dport", "dstport");
    option("-j", "target");
    extend(argv, {py::str("-m"), py::str("comment"), py::str("--comment"),
                  py::str(truthy(is_user_rule) ? "fenx-user" : "fenx-default")});
    py::object done = import("subprocess").attr("run")(argv, "capture_output"_a = true, "text"_a = true);
    bool ok = eq(done.attr("returncode"), py::int_(0));
    return py::make_tuple(ok, ok ? py::str("") : py::str(done.attr("stderr").attr("strip")()));
}

}  // namespace

PYBIND11_MODULE(firewall, m) {
    ClassBuilder(m, "FirewallUtils")
        .def_static("clear", &clear)
        .def_static("load_ipsets", &load_ipsets, py::arg("config"))
        .def_static("apply_defaults", &apply_defaults)
        .def_static("apply_rules", &apply_rules, py::arg("config"))
        .def_static("apply_policies", &apply_policies)
        .def_static("create_ipset", &create_ipset, py::arg("name"), py::arg("type"), py::arg("addresses"))
        .def_static("add_rule", &add_rule, py::arg("item"), py::arg("is_user_rule") = true)
        .build();
}
