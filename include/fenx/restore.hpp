// Input for the restore tools, and the template of a mode (its ipset list file) as such
// input (src/core/restore.cpp). iptables-restore and ipset restore take whole tables and
// sets as text, so a rebuild is two processes instead of one per rule and member, and the
// filter table goes from cleared to complete in one step. Both tools cut their lines into
// words at blanks (iptables-restore also reads quotes), so each value must stay one word to them.
#pragma once

#include "fenx/iptables.hpp"
#include "fenx/python.hpp"

#include <vector>

namespace fenx::restore {

/// None for a text that may stand in a command, else the error that says why not: a
/// TypeError for a value that is not a text, or what iptables::text_error says.
py::object argument_error(py::handle value);

/// None when `value` can stand as one word of a restore line, else the error that says why
/// not: what argument_error says, or a ValueError for an empty text or one with a blank,
/// a quote or a backslash.
py::object word_error(py::handle value);

/// Lines as a restore tool reads them on its input, each ending in "\n". `errors` is how
/// the text is encoded: lines taken from the tools' own output use "surrogateescape".
py::bytes input(py::handle lines, const char* errors = "strict");

/// A rule as a line of iptables-restore input: its words after "iptables", each checked.
py::str rule_line(const iptables::Rule& rule);

/// Appends the ipset restore lines that create set `name` of `type` and add `members` to
/// it (run with -exist: a set or member that is there already is no error).
void add_set(py::list& lines, py::handle name, py::handle type, py::handle members);

/// The value of `key` of a template entry, which must be a list when it is there.
py::object list_member(py::handle entry, const char* key);

/// The sets of a template: each set entry, in file order, as a set of its "name" and
/// "type" holding its "values". A set that is live already (its name in `live`, when given) is filled
/// afresh under a spare name and then swapped in, the spare (holding the old members)
/// destroyed: the set ends up holding exactly the template's members, and the rules that
/// match it never see it missing or half-filled.
py::list template_sets(py::handle config, py::handle live = py::handle());

/// The members of set entry `name` of the list file at `path` that its set takes. For a
/// "hash:" type each text is checked as ipset::member_text checks it and kept in its
/// canonical text; a text that fails is left out, with a printed line naming the file, the
/// entry and the value when `report`, so that a stored value ipset refuses can never stop
/// a rebuild (and keep a freshly booted appliance open). A value of another kind stays, for
/// the checks of the file's shape to refuse; the members of other types (list:set member
/// names) stay as they are.
py::list usable_members(py::handle path, py::handle name, py::handle type, py::handle values, bool report = true);

/// The template `config` read from `path` with the members usable_members leaves out gone
/// from a copy of their set entries; everything else, whatever its shape, as it was.
py::object usable_template(py::handle path, py::handle config);

/// The port rules of a template, tagged as default rules: one INPUT rule per port entry
/// ("ssh") of each set entry, admitting the members of the entry's set.
std::vector<iptables::Rule> template_port_rules(py::handle config);

/// The same rules as lines of iptables-restore input.
py::list template_rules(py::handle config);

/// Raises what the rebuild of `config` would raise on its content, building nothing live.
void check_template(py::handle config);

}  // namespace fenx::restore
