// Input for the restore tools, and the template of a mode (its ipset list file) as such
// input. iptables-restore and ipset restore take whole tables and sets as text, so a
// rebuild is two processes instead of one per rule and member, and the filter table goes
// from cleared to complete in one step. Both tools cut their lines into words at blanks
// (iptables-restore also reads quotes), so each value must stay one word to them.
#pragma once

#include "fenx/ipset.hpp"
#include "fenx/iptables.hpp"
#include "fenx/python.hpp"

namespace fenx::restore {

/// None for a text that may stand in a command, else the error that says why not: a
/// TypeError for a value that is not a text, or what iptables::text_error says.
inline py::object argument_error(py::handle value) {
    if (!is_str(value)) {
        return error(PyExc_TypeError, py::str("Esperado um texto, não {}: {}")
                                          .format(py::type::of(value).attr("__name__"), builtin("repr")(value)));
    }
    return iptables::text_error(value);
}

/// None when `value` can stand as one word of a restore line, else the error that says why
/// not: what argument_error says, or a ValueError for an empty text or one with a blank,
/// a quote or a backslash.
inline py::object word_error(py::handle value) {
    py::object refused = argument_error(value);
    if (!refused.is_none()) return refused;
    bool plain = py::len(value) > 0;
    for (const char* character : {" ", "\"", "'", "\\"}) plain = plain && !contains(value, py::str(character));
    if (!plain)
        return error(PyExc_ValueError, py::str("Texto inválido como palavra: {}").format(builtin("repr")(value)));
    return py::none();
}

/// `value` itself, once word_error has found nothing to refuse; else that error is raised.
inline py::str word(py::handle value) {
    py::object refused = word_error(value);
    if (!refused.is_none()) raise(refused);
    return py::reinterpret_borrow<py::str>(value);
}

/// Lines as a restore tool reads them on its input, each ending in "\n". `errors` is how
/// the text is encoded: lines taken from the tools' own output use "surrogateescape".
inline py::bytes input(py::handle lines, const char* errors = "strict") {
    py::str text = py::str("").attr("join")(builtin("map")(py::str("{}\n").attr("format"), lines));
    return text.attr("encode")("utf-8", errors);
}

/// A rule as a line of iptables-restore input: its words after "iptables", each checked.
inline py::str rule_line(const iptables::Rule& rule) {
    const py::list& argv = rule.argv();
    py::list words;
    for (size_t i = 1; i < py::len(argv); ++i) words.append(word(argv[i]));
    return py::str(" ").attr("join")(words);
}

/// Appends the ipset restore lines that create set `name` of `type` and add `members` to
/// it (run with -exist: a set or member that is there already is no error).
inline void add_set(py::list& lines, py::handle name, py::handle type, py::handle members) {
    lines.append(py::str("create {} {}").format(word(name), word(type)));
    for (py::handle member : members) lines.append(py::str("add {} {}").format(name, word(member)));
}

/// The value of `key` of a template entry, which must be a list when it is there.
inline py::object list_member(py::handle entry, const char* key) {
    py::object value = entry.attr("get")(key, py::list());
    if (!PyList_Check(value.ptr())) {
        raise(PyExc_TypeError, py::str("\"{}\" deve ser uma lista: {}").format(key, builtin("repr")(value)));
    }
    return value;
}

/// The sets of a template: each set entry, in file order, as a set of its "name" and
/// "type" holding its "values". A set that is live already (its name in `live`, when given) is filled
/// afresh under a spare name and then swapped in, the spare (holding the old members)
/// destroyed: the set ends up holding exactly the template's members, and the rules that
/// match it never see it missing or half-filled.
inline py::list template_sets(py::handle config, py::handle live = py::handle()) {
    py::list lines, swaps;
    py::dict filled;  // set name: the name it is filled under
    int spare = 0;
    for (py::handle entry : config["list"]) {
        py::object name = entry["name"];
        py::object type = entry["type"];
        if (!contains(filled, name)) {
            py::object under = name;
            if (live && contains(live, name)) {
                do {
                    under = py::str("fenx-fill-{}").format(spare++);
                } while (contains(live, under));
                swaps.append(py::str("swap {} {}").format(under, word(name)));
                swaps.append(py::str("destroy {}").format(under));
            }
            filled[name] = under;
        }
        add_set(lines, filled[name], type, list_member(entry, "values"));
    }
    for (py::handle line : swaps) lines.append(line);
    return lines;
}

/// The members of set entry `name` of the list file at `path` that its set takes. For a
/// "hash:" type each text is checked as ipset::member_text checks it and kept in its
/// canonical text; a text that fails is left out, with a printed line naming the file, the
/// entry and the value when `report`, so that a stored value ipset refuses can never stop
/// a rebuild (and keep a freshly booted appliance open). A value of another kind stays, for
/// the checks of the file's shape to refuse; the members of other types (list:set member
/// names) stay as they are.
inline py::list usable_members(py::handle path, py::handle name, py::handle type, py::handle values,
                               bool report = true) {
    const bool addresses = is_str(type) && truthy(type.attr("startswith")("hash:"));
    py::list kept;
    for (py::handle value : values) {
        py::object member = py::reinterpret_borrow<py::object>(value);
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

/// The template `config` read from `path` with the members usable_members leaves out gone
/// from a copy of their set entries; everything else, whatever its shape, as it was.
inline py::object usable_template(py::handle path, py::handle config) {
    py::object entries = PyDict_Check(config.ptr()) ? config.attr("get")("list") : py::none();
    if (!PyList_Check(entries.ptr())) return py::reinterpret_borrow<py::object>(config);
    py::list usable;
    for (py::handle entry : entries) {
        py::object values = PyDict_Check(entry.ptr()) ? entry.attr("get")("values") : py::none();
        if (!PyList_Check(values.ptr())) {
            usable.append(entry);
            continue;
        }
        py::dict copy = entry.attr("copy")();
        copy["values"] = usable_members(path, entry.attr("get")("name"), entry.attr("get")("type"), values);
        usable.append(copy);
    }
    py::dict result = config.attr("copy")();
    result["list"] = usable;
    return result;
}

/// A destination port of a port entry as the rule takes it: the number as text, or the text.
inline py::str port_text(py::handle port) {
    if (PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr())) return py::str(port);
    if (is_str(port)) return py::reinterpret_borrow<py::str>(port);
    raise(PyExc_TypeError, py::str("Porta inválida: {}").format(builtin("repr")(port)));
}

/// The port rules of a template, tagged as default rules: one INPUT rule per port entry
/// ("ssh") of each set entry, admitting the members of the entry's set. The set match comes
/// first so that the listing shows "match-set <name>" where the table parser looks for it.
inline py::list template_rules(py::handle config) {
    py::list lines;
    for (py::handle entry : config["list"]) {
        for (py::handle port : list_member(entry, "ssh")) {
            iptables::Rule rule;
            rule.option("-p", port["protocol"]).match_set(entry["name"], "src");
            py::object dport = port.attr("get")("dstport");
            if (truthy(dport)) rule.option("--dport", port_text(dport));
            rule.option("-j", port["target"]).tag(iptables::kDefaultTag);
            lines.append(rule_line(rule));
        }
    }
    return lines;
}

/// Raises what the rebuild of `config` would raise on its content, building nothing live.
inline void check_template(py::handle config) {
    template_sets(config);
    template_rules(config);
}

}  // namespace fenx::restore
