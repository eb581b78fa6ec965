// Utils: the rule commands that change chain INPUT directly, one tagged rule or the default
// policies with their drop rules.
#include "morvane_parts.hpp"

namespace fenx::morvane {

py::object add_rule(py::object target, py::object protocol, py::object iin, py::object src, py::object srcport,
                    py::object /*iout*/, py::object dst, py::object dstport) {
    const py::str none("");
    auto given = [&](py::handle value) { return !eq(value, none); };
    py::list argv = list_of("iptables", "-A", "INPUT", "-p", protocol);
    if (given(iin)) {
        argv.append("-i");
        argv.append(iin);
    }
    if (given(src)) append_address_match(argv, src, "-s", "src");
    if (given(dst)) append_address_match(argv, dst, "-d", "dst");
    if (given(srcport)) {
        argv.append("--sport");
        argv.append(srcport);
    }
    if (given(dstport)) {
        argv.append("--dport");
        argv.append(dstport);
    }
    argv.append("-j");
    argv.append(target);
    if (!given(iin)) {
        for (const char* word : {"-m", "comment", "--comment", "fenx"}) argv.append(word);
    }
    py::object done = subprocess_run()(argv, "stdout"_a = pipe(), "stderr"_a = pipe());
    py::object errors = done.attr("stderr");
    if (py::len(errors) > 0) say(errors.attr("decode")("utf-8"));
    return errors;
}

py::object policies_patterns() {
    const std::vector<std::vector<const char*>> commands = {
        {"iptables", "-P", "INPUT", "DROP"},
        {"iptables", "-P", "FORWARD", "DROP"},
        {"iptables", "-P", "OUTPUT", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "NONE", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "!", "--syn", "-m", "state", "--state", "NEW", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "ALL", "-j", "DROP"},
    };
    try {
        for (const auto& command : commands) {
            py::list argv;
            for (const char* word : command) argv.append(word);
            subprocess_run()(argv, "check"_a = true);
        }
    } catch (py::error_already_set& e) {
        if (!is_process_error(e)) throw;
        say(concat("Error: ", " ", describe(e)));
    }
    return py::none();
}

}  // namespace fenx::morvane
