// Taking and putting back the rules and sets of the live firewall around a rebuild.
//
// The rules are saved with their counters and restored table by table with
// iptables-restore. The sets are compared set by set with `ipset save`: a set the rebuild
// changed gets its old members back by a swap with a copy made from the snapshot (so rules
// and list:set members that refer to it stay valid), a set it made is destroyed once no
// rule refers to it any more.
//
// An open filter table is closed instead of put back. The closing leans on no single tool
// run: the sets go in with one `ipset restore` and the table with one `iptables-restore`,
// and where either is refused (the tool that failed the rebuild, say) the same commands run
// one by one, policies first, each failure said and the rest still tried.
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

// Says that a command of a closing failed, and why; the command as the repr of its words
// joined, so that no word breaks the line.
void report_refused(py::handle argv, py::handle reason) {
    py::object text = py::str(" ").attr("join")(builtin("map")(builtin("str"), argv));
    say(py::str("[ERRO] Comando recusado ao fechar o firewall: {}: {}").format(builtin("repr")(text), reason));
}

// Runs one command of a closing, fed `input` when given; when it fails, says which and why
// (the first line of the tool's own message where it gave one: the rest is its usage hint)
// and returns false.
bool attempt(const Module& home, const py::list& argv, py::handle input = py::handle()) {
    try {
        if (input) {
            process::check_fed(home, argv, input, process::Output::kCaptured);
        } else {
            process::check(home, argv, process::Output::kCaptured);
        }
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        py::object reason = e.value();
        if (process::is_process_error(home, e)) {
            py::list said = process::decode(e.value().attr("stderr")).attr("strip")().attr("splitlines")();
            if (py::len(said) > 0) reason = said[0];
        }
        report_refused(argv, reason);
        return false;
    }
    return true;
}

// `words` as one line of restore input, or None when one of them cannot stand as a word of
// such a line (a blank, a quote): that command then runs on its own.
py::object restore_line(py::handle words) {
    for (py::handle word : words) {
        if (!restore::word_error(word).is_none()) return py::none();
    }
    return py::str(" ").attr("join")(words);
}

// `commands` (lists of words) as restore lines, or None when one of them cannot be one.
py::object restore_lines(const py::list& commands) {
    py::list lines;
    for (py::handle words : commands) {
        py::object line = restore_line(words);
        if (line.is_none()) return py::none();
        lines.append(line);
    }
    return lines;
}

// `first` followed by the words of `rest`: an argument vector of a command run on its own.
py::list command(std::initializer_list<const char*> first, py::handle rest) {
    py::list argv;
    for (const char* word : first) argv.append(py::str(word));
    for (py::handle word : rest) argv.append(word);
    return argv;
}

// Makes the sets of a closing: one ipset restore, else command by command.
void make_sets(const Module& home, const py::list& commands) {
    if (py::len(commands) == 0) return;
    py::object lines = restore_lines(commands);
    if (!lines.is_none() && attempt(home, list_of("ipset", "-exist", "restore"), restore::input(lines))) return;
    for (py::handle words : commands) attempt(home, command({"ipset", "-exist"}, words));
}

// The ipset set names that the commands of a closing create.
py::set created_sets(const py::list& commands) {
    py::set names;
    for (py::handle words : commands) {
        if (py::len(words) > 1 && eq(words[py::int_(0)], py::str("create"))) names.add(words[py::int_(1)]);
    }
    return names;
}

}  // namespace

void ClosedTable::add_set(py::handle name, py::handle type, py::handle members) {
    sets.append(list_of(py::str("create"), name, type));
    for (py::handle member : members) sets.append(list_of(py::str("add"), name, member));
}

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
    destroy_sets(made);
}

// Destroys the sets `names` (made since the snapshot), once no rule refers to them.
void Firewall::destroy_sets(const py::list& names) const {
    if (py::len(names) == 0) return;
    py::list lines;
    for (py::handle name : names) lines.append(py::str("flush {}").format(name));
    for (py::handle name : names) lines.append(py::str("destroy {}").format(name));
    restore_sets(lines);
}

// Whether the filter table is among those put back: only then can a failure leave it open.
bool Firewall::restores_filter() const {
    for (const char* table : tables_) {
        if (std::string_view(table) == "filter") return true;
    }
    return false;
}

// The policy of a built-in chain of the filter table taken, None when there is none.
py::object Firewall::policy(const char* chain) const {
    py::str start = py::str(":{} ").format(chain);
    if (rules_.is_none() || !contains(rules_, py::str("filter"))) return py::none();
    for (py::handle line : rules_[py::str("filter")]) {
        if (truthy(line.attr("startswith")(start))) return line.attr("split")()[py::int_(1)];
    }
    return py::none();
}

bool Firewall::open() const {
    if (rules_.is_none() || !restores_filter()) return false;
    // Until the first rule goes in, iptables-nft has no filter table: nothing is filtered.
    if (!contains(rules_, py::str("filter"))) return true;
    py::str accept("ACCEPT");
    return eq(policy("INPUT"), accept) || eq(policy("FORWARD"), accept);
}

void Firewall::close_instead(const std::function<ClosedTable()>& closed) {
    ClosedTable table;
    try {
        table = closed();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(py::str("[ERRO] Regras de acesso do arquivo não aplicadas ao fechar o firewall: {}")
                .format(e.value()));
    }
    py::list made;
    finally_call(
        [&] {
            if (!sets_.is_none()) made = put_back_sets();
            put_back_rules(false);
        },
        [&] { close_filter(table); });
    py::set kept = created_sets(table.sets);
    py::list unused;
    for (py::handle name : made) {
        if (!contains(kept, name)) unused.append(name);
    }
    destroy_sets(unused);
}

// Closes the filter table: the whole closed table in one restore, else its policies, then
// its emptying and its rules one by one; a rule whose text cannot stand in a rule is left
// out and said. The sets its rules match are made first.
void Firewall::close_filter(const ClosedTable& closed) {
    make_sets(home_, closed.sets);
    py::list commands;  // the words of each rule after "iptables"
    std::vector<iptables::Rule> rules = iptables::reachable_rules();
    rules.insert(rules.end(), closed.rules.begin(), closed.rules.end());
    for (const iptables::Rule& rule : rules) {
        const py::list& argv = rule.argv();
        if (!rule.refused().is_none()) {
            report_refused(argv, rule.refused());
            continue;
        }
        commands.append(argv[py::slice(1, py::len(argv), 1)]);
    }
    py::object lines = restore_lines(commands);
    if (!lines.is_none()) {
        py::object output = policy("OUTPUT");
        py::list table =
            list_of("*filter", ":INPUT DROP [0:0]", ":FORWARD DROP [0:0]",
                    py::str(":OUTPUT {} [0:0]").format(output.is_none() ? py::str("ACCEPT") : output));
        for (py::handle line : lines) table.append(line);
        table.append("COMMIT");
        if (attempt(home_, list_of("iptables-restore"), restore::input(table))) {
            ending_ = Ending::kClosed;
            return;
        }
    }
    bool closed_policies = true;
    for (const char* chain : {"INPUT", "FORWARD"}) {
        closed_policies =
            attempt(home_, list_of("iptables", "-t", "filter", "-P", chain, "DROP")) && closed_policies;
    }
    for (const char* emptying : {"-F", "-X"}) attempt(home_, list_of("iptables", "-t", "filter", emptying));
    for (py::handle words : commands) attempt(home_, command({"iptables"}, words));
    ending_ = closed_policies ? Ending::kClosed : Ending::kNotClosed;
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

// A table the rebuild made goes back to empty (iptables cannot remove a table). Without
// `with_filter`, the filter table is left as it is.
void Firewall::put_back_rules(bool with_filter) const {
    py::list lines;
    py::object now = py::none();
    for (const char* table : tables_) {
        if (!with_filter && std::string_view(table) == "filter") continue;
        py::str name(table);
        if (contains(rules_, name)) {
            for (py::handle line : rules_[name]) lines.append(line);
            continue;
        }
        if (now.is_none()) now = tables_by_name(save_rules());
        if (contains(now, name)) {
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

void guarded(Firewall& before, const std::function<void()>& body, const std::function<ClosedTable()>& closed) {
    try {
        body();
    } catch (py::error_already_set& failure) {
        try {
            if (before.open()) {
                before.close_instead(closed);
            } else {
                before.put_back();
            }
        } catch (py::error_already_set& restoring) {
            PyException_SetContext(restoring.value().ptr(), failure.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
}

void report_reset(Ending ending, py::handle failure) {
    if (ending == Ending::kClosed) {
        say(py::str("[ERRO] Falha ao reiniciar as regras: {}; o firewall ficou fechado (INPUT e FORWARD em DROP)")
                .format(failure));
    } else if (ending == Ending::kNotClosed) {
        say(py::str(
                "[ERRO] Falha ao reiniciar as regras: {}; as políticas INPUT e FORWARD não puderam ser fechadas")
                .format(failure));
    }
}

}  // namespace fenx::snapshot
