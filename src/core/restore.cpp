// The restore lines of rules and sets, and of a mode's template, each value checked to stay
// one word to the tools.
#include "fenx/restore.hpp"

#include "fenx/ipset.hpp"

namespace fenx::restore {

// The error is returned, not raised, and None means accepted, so a caller can either raise it or
// choose another route.
py::object argument_error(py::handle value) {
    if (!is_str(value)) {
        return error(PyExc_TypeError, py::str("Esperado um texto, não {}: {}")
                                          .format(py::type::of(value).attr("__name__"), builtin("repr")(value)));
    }
    return iptables::text_error(value);
}

// Beyond argument_error, this refuses empty text and text holding a blank, a quote or a backslash:
// "eth0" gives None, while "a b" gives a ValueError object.
py::object word_error(py::handle value) {
    py::object refused = argument_error(value);
    if (!refused.is_none()) return refused;
    bool plain = py::len(value) > 0;
    for (const char* character : {" ", "\"", "'", "\\"}) plain = plain && !contains(value, py::str(character));
    if (!plain)
        return error(PyExc_ValueError, py::str("Texto inválido como palavra: {}").format(builtin("repr")(value)));
    return py::none();
}

namespace {

/// `value` itself, once word_error has found nothing to refuse; else that error is raised.
py::str word(py::handle value) {
    py::object refused = word_error(value);
    if (!refused.is_none()) raise(refused);
    return py::reinterpret_borrow<py::str>(value);
}

}  // namespace

// Each line gets its own newline, the last one included; no lines give empty bytes. `errors`
// decides what happens to characters UTF-8 cannot encode, such as the surrogates left by a
// surrogateescape decode.
py::bytes input(py::handle lines, const char* errors) {
    py::str text = py::str("").attr("join")(builtin("map")(py::str("{}\n").attr("format"), lines));
    return text.attr("encode")("utf-8", errors);
}

py::str rule_line(const iptables::Rule& rule) {
    const py::list& argv = rule.argv();
    py::list words;
    // Starts at 1 because argv[0] is the program: iptables -p tcp becomes "-p tcp".
    for (size_t i = 1; i < py::len(argv); ++i) words.append(word(argv[i]));
    return py::str(" ").attr("join")(words);
}

void add_set(py::list& lines, py::handle name, py::handle type, py::handle members) {
    lines.append(py::str("create {} {}").format(word(name), word(type)));
    // `name` goes in unchecked here because the create line above has already passed it through
    // word().
    for (py::handle member : members) lines.append(py::str("add {} {}").format(name, word(member)));
}

// A missing key counts as an empty list, but a key that is present with None or a tuple raises
// TypeError.
py::object list_member(py::handle entry, const char* key) {
    py::object value = entry.attr("get")(key, py::list());
    if (!PyList_Check(value.ptr())) {
        raise(PyExc_TypeError, py::str("\"{}\" deve ser uma lista: {}").format(key, builtin("repr")(value)));
    }
    return value;
}

// A set that is already live is filled under a spare name and then swapped in. With "a" live, the
// lines are create fenx-fill-0, its adds, swap fenx-fill-0 a, destroy fenx-fill-0.
py::list template_sets(py::handle config, py::handle live) {
    py::list lines, swaps;
    py::dict filled;  // set name: the name it is filled under
    int spare = 0;
    for (py::handle entry : config["list"]) {
        py::object name = entry["name"];
        py::object type = entry["type"];
        // A name repeated in a later entry adds to the same filled set, so it is swapped only
        // once.
        if (!contains(filled, name)) {
            py::object under = name;
            // Without `live` (a null handle), every set is written under its own name and there
            // are no swaps.
            if (live && contains(live, name)) {
                do {
                    under = py::str("fenx-fill-{}").format(spare++);
                } while (contains(live, under));
                swaps.append(py::str("swap {} {}").format(under, word(name)));
                // After the swap the spare name holds the old members, so this must follow the
                // swap or it would drop the new ones.
                swaps.append(py::str("destroy {}").format(under));
            }
            filled[name] = under;
        }
        add_set(lines, filled[name], type, list_member(entry, "values"));
    }
    // Swaps come after every create and add, so a line refused while filling is met before any
    // live set is exchanged.
    for (py::handle line : swaps) lines.append(line);
    return lines;
}

py::list usable_members(py::handle path, py::handle name, py::handle type, py::handle values, bool report) {
    const bool addresses = is_str(type) && truthy(type.attr("startswith")("hash:"));
    py::list kept;
    for (py::handle value : values) {
        py::object member = py::reinterpret_borrow<py::object>(value);
        // Only text in a "hash:" set is normalised. Other values pass through as they are, and a
        // non-text one is refused later by word().
        if (addresses && is_str(value)) member = ipset::member_text(value, ipset::members_of(type));
        if (!member.is_none()) {
            kept.append(member);
        } else if (report) {
            say(py::str("[WARN] Valor ignorado em {}, conjunto {}: {}")
                    .format(path, builtin("repr")(name), builtin("repr")(value)));
        }
    }
    return kept;
}

// Parts without the expected shape are passed on unchanged, leaving the later checks to raise on
// them.
py::object usable_template(py::handle path, py::handle config) {
    py::object entries = PyDict_Check(config.ptr()) ? config.attr("get")("list") : py::none();
    if (!PyList_Check(entries.ptr())) return py::reinterpret_borrow<py::object>(config);
    py::list usable;
    for (py::handle entry : entries) {
        py::object values = PyDict_Check(entry.ptr()) ? entry.attr("get")("values") : py::none();
        if (!PyList_Check(values.ptr())) {
            usable.append(entry);
            continue;
        }
        // The copy is shallow, so replacing "values" leaves the caller's entry as it was.
        py::dict copy = entry.attr("copy")();
        copy["values"] = usable_members(path, entry.attr("get")("name"), entry.attr("get")("type"), values);
        usable.append(copy);
    }
    py::dict result = config.attr("copy")();
    result["list"] = usable;
    return result;
}

namespace {

/// A destination port of a port entry as the rule takes it: the number as text, or the text.
py::str port_text(py::handle port) {
    // Python's bool is a subclass of int, so without the second test True would become the port
    // text "True".
    if (PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr())) return py::str(port);
    if (is_str(port)) return py::reinterpret_borrow<py::str>(port);
    raise(PyExc_TypeError, py::str("Porta inválida: {}").format(builtin("repr")(port)));
}

}  // namespace

// The set match comes first so that the listing shows "match-set <name>" where the table
// parser looks for it.
std::vector<iptables::Rule> template_port_rules(py::handle config) {
    std::vector<iptables::Rule> rules;
    for (py::handle entry : config["list"]) {
        for (py::handle port : list_member(entry, "ssh")) {
            // The reference holds only until the next emplace_back, which may move the rules.
            iptables::Rule& rule = rules.emplace_back();
            rule.option("-p", port["protocol"]).match_set(entry["name"], "src");
            py::object dport = port.attr("get")("dstport");
            // A missing, None, 0 or empty dstport adds no --dport, so the rule matches every port
            // of the protocol.
            if (truthy(dport)) rule.option("--dport", port_text(dport));
            rule.option("-j", port["target"]).tag(iptables::kDefaultTag);
        }
    }
    return rules;
}

py::list template_rules(py::handle config) {
    py::list lines;
    for (const iptables::Rule& rule : template_port_rules(config)) lines.append(rule_line(rule));
    return lines;
}

void check_template(py::handle config) {
    // Both results are dropped: the calls are made for the exceptions they raise on a bad value.
    template_sets(config);
    template_rules(config);
}

}  // namespace fenx::restore
