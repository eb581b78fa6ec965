// The one builder of iptables rules for chain INPUT, the comment tags that tie each writer
// to the rules files, the check that keeps rule texts to one line, the port check and the
// test for an existing port rule.
#pragma once

#include "fenx/python.hpp"

#include <initializer_list>
#include <vector>

namespace fenx::iptables {

// The comment tags. Saving selects the lines of the listing that hold a tag, so a rule
// written with one of these lands in the rules file of that tag.
constexpr const char* kTag = "fenx";                 // Utils.add_rule and the distribution rules
constexpr const char* kDefaultTag = "fenx-default";  // the template rebuild: default.rules
constexpr const char* kUserTag = "fenx-user";        // rules added for a user: user.rules

/// None when `value` may stand in a rule, else the ValueError that says why not. A text
/// with a control character would come back from iptables-save as a line of its own (a
/// policy line, say) and be restored as such; a lone surrogate is no UTF-8 at all. Other
/// values are left to the command runner, which refuses what subprocess refuses.
inline py::object text_error(py::handle value) {
    if (!is_str(value)) return py::none();
    const bool clean =
        all_chars(value, [](Py_UCS4 c) { return c >= 0x20 && c != 0x7f && (c < 0xd800 || c > 0xdfff); });
    if (!clean) {
        return error(PyExc_ValueError,
                     py::str("Texto inválido para uma regra: {}").format(builtin("repr")(value)));
    }
    return py::none();
}

/// The argument vector of one rule appended to chain INPUT, option by option. It remembers
/// the first text that may not stand in a rule: check `refused()` before running it.
class Rule {
public:
    // "iptables -A INPUT", or "iptables -t filter -A INPUT" with `filter_table`.
    explicit Rule(bool filter_table = false) {
        words({"iptables"});
        if (filter_table) words({"-t", "filter"});
        words({"-A", "INPUT"});
    }

    Rule& words(std::initializer_list<const char*> words) {
        for (const char* word : words) argv_.append(py::str(word));
        return *this;
    }
    Rule& word(py::handle value) {
        if (refused_.is_none()) refused_ = text_error(value);
        argv_.append(value);
        return *this;
    }
    Rule& option(const char* flag, py::handle value) { return words({flag}).word(value); }

    // A value with a "." is an address or a network (`flag` is "-s" or "-d"); any other
    // value names an ipset set, matched in `direction` ("src" or "dst").
    Rule& address(const char* flag, const char* direction, py::handle value) {
        if (contains(value, py::str("."))) return option(flag, value);
        return match_set(value, direction);
    }
    Rule& match_set(py::handle name, const char* direction) {
        return words({"-m", "set", "--match-set"}).word(name).words({direction});
    }
    Rule& tag(const char* tag) { return words({"-m", "comment", "--comment", tag}); }

    const py::list& argv() const { return argv_; }
    // The ValueError for the first text that may not stand in a rule, or None.
    const py::object& refused() const { return refused_; }

private:
    py::list argv_;
    py::object refused_ = py::none();
};

/// The rules that keep a closed appliance reachable from itself and over the connections it
/// has already made, tagged `tag` (untagged when null).
inline std::vector<Rule> reachable_rules(const char* tag = nullptr) {
    std::vector<Rule> rules{Rule().words({"-i", "lo", "-j", "ACCEPT"}),
                            Rule().words({"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"})};
    if (tag != nullptr) {
        for (Rule& rule : rules) rule.tag(tag);
    }
    return rules;
}

/// The fields of a rule request, as the callers hold them.
struct Fields {
    py::object protocol, iin, src, srcport, dst, dstport, target;
};

/// How a writer turns its fields into a rule; the differences between the writers.
struct Style {
    bool filter_table = false;
    // A field counts as given when it is not "" (Utils.add_rule), or when it is true.
    bool given_unless_empty_text = false;
    // "-p" and "-j" even when their field is not given.
    bool protocol_always = false;
    bool target_always = false;
    // A source that means "no restriction" ("public" in the distribution file).
    const char* open_source = nullptr;
    const char* tag = kTag;
    // Utils.add_rule tags only the rules without an input interface.
    bool untagged_with_interface = false;
};

/// The one rule shape of a request: -p, -i, source, destination, --sport, --dport, -j, tag.
inline Rule request_rule(const Fields& f, const Style& style) {
    auto given = [&](py::handle value) {
        return style.given_unless_empty_text ? !eq(value, py::str("")) : truthy(value);
    };
    Rule rule(style.filter_table);
    if (style.protocol_always || given(f.protocol)) rule.option("-p", f.protocol);
    const bool interface = given(f.iin);
    if (interface) rule.option("-i", f.iin);
    const bool open = style.open_source != nullptr && eq(f.src, py::str(style.open_source));
    if (given(f.src) && !open) rule.address("-s", "src", f.src);
    if (given(f.dst)) rule.address("-d", "dst", f.dst);
    if (given(f.srcport)) rule.option("--sport", f.srcport);
    if (given(f.dstport)) rule.option("--dport", f.dstport);
    if (style.target_always || given(f.target)) rule.option("-j", f.target);
    if (!(style.untagged_with_interface && interface)) rule.tag(style.tag);
    return rule;
}

/// A port as a number of 1..65535, by int()'s reading of the value: int() raises for a
/// text that is no number, and a number outside the range raises ValueError. iptables
/// would read "0022" as octal, and a port text that differs from the listing's never
/// matches the rule test, so rules get str() of this number.
inline py::object port_number(py::handle port) {
    py::object number = builtin("int")(port);
    if (number < py::int_(1) || number > py::int_(65535)) {
        raise(PyExc_ValueError, py::str("Porta fora do intervalo 1-65535: {}").format(number));
    }
    return number;
}

/// Whether the rule table (rows of getTables()) holds a rule admitting the set `set_name`
/// to `port`: only the row's "src", "dst" and "dstport" texts are compared.
inline bool has_port_rule(py::handle rows, py::handle set_name, py::handle port) {
    bool present = false;
    for (py::handle row : rows) {
        if (eq(row["src"], set_name) && eq(row["dst"], py::str("0.0.0.0/0")) && eq(row["dstport"], port)) {
            present = true;
        }
    }
    return present;
}

/// The port rule of the set `set_name` made sure of: when the rule table (rows of
/// getTables()) lacks it, `utils`' add_rule adds it, admitting tcp from the set to `port`.
/// The empty port text stands for no rule.
inline void ensure_port_rule(py::handle utils, py::handle rows, py::handle set_name, py::handle port) {
    const bool present = has_port_rule(rows, set_name, port);
    if (!present && !eq(port, py::str(""))) {
        utils.attr("add_rule")("ACCEPT", "tcp", "", set_name, "", "", "", port);
    }
}

}  // namespace fenx::iptables
