// Taking and putting back the rules and sets of the live firewall around a rebuild.
//
// The rules are saved with their counters and restored table by table with
// iptables-restore. The sets are compared set by set with `ipset save`: a set the rebuild
// changed gets its old members back by a swap with a copy made from the snapshot (so rules
// and list:set members that refer to it stay valid), a set it made is destroyed once no
// rule refers to it any more.
#include "fenx/snapshot.hpp"

#include <string_view>

#include "fenx/process.hpp"
#include "fenx/restore.hpp"

namespace fenx::snapshot {

namespace {

// The tools' output as text that goes back byte for byte: a rule or member may carry bytes
// that are no UTF-8.
py::str text_of(py::handle output) { return output.attr("decode")("utf-8", "surrogateescape"); }

py::bytes bytes_of(const py::list& lines) { return restore::input(lines, "surrogateescape"); }

// The second word of a line of `ipset save` ("create NAME ...", "add NAME ..."), and the
// same line naming another set.
py::object set_of(py::handle line) { return line.attr("split")(" ", 2)[py::int_(1)]; }

py::str renamed(py::handle line, py::handle name) {
    py::list words = line.attr("split")(" ", 2);
    words[1] = name;
    return py::str(" ").attr("join")(words);
}

// `ipset save` as {set name: its lines}, in the order the tool lists them.
py::dict sets_by_name(py::handle saved) {
    py::dict sets;
    for (py::handle line : text_of(saved).attr("splitlines")()) {
        if (py::len(line) == 0) continue;
        py::object name = set_of(line);
        if (!contains(sets, name)) sets[name] = py::list();
        sets[name].attr("append")(line);
    }
    return sets;
}

// `iptables-save` as {table name: the lines of its block, "*name" to "COMMIT"}.
py::dict tables_by_name(py::handle saved) {
    py::dict tables;
    py::object block = py::none();
    for (py::handle line : text_of(saved).attr("splitlines")()) {
        if (truthy(line.attr("startswith")("*"))) {
            block = py::list();
            tables[line[py::slice(1, py::len(line), 1)]] = block;
        }
        if (!block.is_none() && !truthy(line.attr("startswith")("#"))) block.attr("append")(line);
        if (eq(line, py::str("COMMIT"))) block = py::none();
    }
    return tables;
}

// A table as it is before anything was put in it: its built-in chains, policy ACCEPT.
py::list empty_table(py::handle block) {
    py::list lines = list_of(block[py::int_(0)]);
    for (py::handle line : block) {
        if (!truthy(line.attr("startswith")(":"))) continue;
        py::list words = line.attr("split")();
        if (!eq(words[1], py::str("-"))) lines.append(py::str("{} ACCEPT [0:0]").format(words[0]));
    }
    lines.append("COMMIT");
    return lines;
}

}  // namespace

void require_tools() {
    py::object which = lookup("shutil", "which");
    for (const char* tool : kTools) {
        if (!which(tool).is_none()) continue;
        py::object missing = lookup("errno", "ENOENT");
        raise(py::handle(PyExc_FileNotFoundError)(missing, lookup("os", "strerror")(missing), tool));
    }
}

void close_policies(const Module& home) {
    for (const char* chain : {"INPUT", "FORWARD"}) {
        process::check(home, process::Argv{"iptables", "-t", "filter", "-P", chain, "DROP"});
    }
}

void Firewall::take_rules() { rules_ = tables_by_name(save_rules()); }

void Firewall::take_sets() { sets_ = sets_by_name(save_sets()); }

void Firewall::put_back() const {
    try {
        put_back_all();
    } catch (py::error_already_set& failure) {
        if (is_exception(failure) && !rules_.is_none() && restores_filter()) fail_closed(failure);
        throw;
    }
}

// The sets, then the rules, then the sets made since, which only the old rules' absence frees.
void Firewall::put_back_all() const {
    py::list made;
    if (!sets_.is_none()) made = put_back_sets();
    if (!rules_.is_none()) put_back_rules();
    if (py::len(made) == 0) return;
    py::list lines;
    for (py::handle name : made) lines.append(py::str("flush {}").format(name));
    for (py::handle name : made) lines.append(py::str("destroy {}").format(name));
    restore_sets(lines);
}

// Whether the filter table is among those put back: only then can a failure leave it open.
bool Firewall::restores_filter() const {
    for (const char* table : tables_) {
        if (std::string_view(table) == "filter") return true;
    }
    return false;
}

// Closes the policies after a failed put-back, and says what became of them.
void Firewall::fail_closed(py::error_already_set& failure) const {
    try {
        close_policies(home_);
    } catch (py::error_already_set& closing) {
        if (!is_exception(closing)) throw;
        say(py::str("[ERRO] Falha ao restaurar o firewall: {}; as políticas INPUT e FORWARD não puderam ser "
                    "fechadas: {}")
                .format(failure.value(), closing.value()));
        return;
    }
    say(py::str("[ERRO] Falha ao restaurar o firewall: {}; políticas INPUT e FORWARD em DROP")
            .format(failure.value()));
}

// The rules of every table with their counters, as iptables-restore -c takes them back.
py::object Firewall::save_rules() const {
    return process::check(home_, process::Argv{"iptables-save", "-c"}, process::Output::kStdout).out();
}

// Every set and its members, as ipset restore takes them back.
py::object Firewall::save_sets() const {
    return process::check(home_, process::Argv{"ipset", "save"}, process::Output::kStdout).out();
}

// Feeds restore lines to ipset; a refused line raises.
void Firewall::restore_sets(const py::list& lines) const {
    process::check_fed(home_, process::Argv{"ipset", "restore"}, bytes_of(lines));
}

// A table the rebuild made goes back to empty (iptables cannot remove a table).
void Firewall::put_back_rules() const {
    py::dict now = tables_by_name(save_rules());
    py::list lines;
    for (const char* table : tables_) {
        py::str name(table);
        if (contains(rules_, name)) {
            for (py::handle line : rules_[name]) lines.append(line);
        } else if (contains(now, name)) {
            for (py::handle line : empty_table(now[name])) lines.append(line);
        }
    }
    if (py::len(lines) == 0) return;
    process::check_fed(home_, process::Argv{"iptables-restore", "-c"}, bytes_of(lines));
}

// Puts every set of the snapshot back as it was; returns the sets made since, which
// rules may still refer to until the rules are back.
py::list Firewall::put_back_sets() const {
    py::dict now = sets_by_name(save_sets());
    py::list creates, adds, swaps, made;
    int spare = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(sets_)) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::list lines = py::reinterpret_borrow<py::list>(item.second);
        if (contains(now, name) && eq(now[name], lines)) continue;
        py::object target = name;
        if (contains(now, name)) {
            target = spare_name(now, spare);
            swaps.append(py::str("swap {} {}").format(target, name));
            swaps.append(py::str("destroy {}").format(target));
        }
        creates.append(renamed(lines[0], target));
        for (size_t i = 1; i < py::len(lines); ++i) adds.append(renamed(lines[i], target));
    }
    for (auto item : now) {
        if (!contains(sets_, item.first)) made.append(item.first);
    }
    py::list script = creates;
    for (const py::list* part : {&adds, &swaps}) {
        for (py::handle line : *part) script.append(line);
    }
    if (py::len(script) > 0) restore_sets(script);
    return made;
}

// A set name that neither the snapshot nor the live sets use.
py::str Firewall::spare_name(const py::dict& now, int& spare) const {
    while (true) {
        py::str name = py::str("fenx-snapshot-{}").format(spare++);
        if (!contains(now, name) && !contains(sets_, name)) return name;
    }
}

/// Runs `body`; when it raises, `before` is put back and the error goes on to the caller.
void guarded(const Firewall& before, const std::function<void()>& body) {
    try {
        body();
    } catch (py::error_already_set& failure) {
        try {
            before.put_back();
        } catch (py::error_already_set& restoring) {
            PyException_SetContext(restoring.value().ptr(), failure.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
}

}  // namespace fenx::snapshot
