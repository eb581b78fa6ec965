// Utils: the rule commands that change chain INPUT directly, one tagged rule or the default
// policies with their drop rules.
#include "morvane_parts.hpp"

#include <initializer_list>

namespace fenx::morvane {

namespace {

// How Utils.add_rule fills the rule shape: "" is a field not given, "-p" and "-j" always
// stand, and a rule for an input interface carries no tag.
iptables::Style add_rule_style() {
    iptables::Style style;
    style.given_unless_empty_text = true;
    style.protocol_always = true;
    style.target_always = true;
    style.untagged_with_interface = true;
    return style;
}

}  // namespace

py::object add_rule(py::object target, py::object protocol, py::object iin, py::object src, py::object srcport,
                    py::object /*iout*/, py::object dst, py::object dstport) {
    iptables::Rule rule =
        iptables::request_rule({protocol, iin, src, srcport, dst, dstport, target}, add_rule_style());
    if (!rule.refused().is_none()) {
        // A line break in a field would come back from iptables-save as a line of its own (a
        // policy, say). Nothing runs; the refusal is reported as a refusing tool's message is.
        py::str message(rule.refused());
        say(message);
        return message.attr("encode")("utf-8");
    }
    process::Completed done = process::run(home, rule.argv(), process::Output::kCaptured);
    // The tool echoes its arguments, which need not be UTF-8: shown with replacements, and
    // returned as the tool wrote it.
    py::object errors = done.err();
    if (py::len(errors) > 0) say(process::decode(errors));
    return errors;
}

py::object policies_patterns() {
    const std::initializer_list<const char*> commands[] = {
        {"iptables", "-P", "INPUT", "DROP"},
        {"iptables", "-P", "FORWARD", "DROP"},
        {"iptables", "-P", "OUTPUT", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "NONE", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "!", "--syn", "-m", "state", "--state", "NEW", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "ALL", "-j", "DROP"},
    };
    try {
        for (const auto& command : commands) process::check(home, process::Argv(command));
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e)) throw;
        say(py::str("Error:  {}").format(describe(e)));
    }
    return py::none();
}

}  // namespace fenx::morvane
