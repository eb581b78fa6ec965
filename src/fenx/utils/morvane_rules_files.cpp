// Utils: the rules files (the tagged live rules saved in iptables-restore form, and the user
// rules loaded back), the saved-sets file and the test for a node without saved state.
#include "morvane_parts.hpp"

namespace fenx::morvane {

namespace {

// A rules file name joined to base_path: only a bare name, so that no caller can make the
// system read or write outside its rules directory.
py::object rules_file(py::handle filename) {
    bool bare = is_str(filename) && py::len(filename) > 0 && !contains(filename, py::str("/")) &&
                !contains(filename, py::str("\0", 1)) && !eq(filename, py::str(".")) &&
                !eq(filename, py::str(".."));
    if (!bare) raise(PyExc_ValueError, py::str("not a bare rules file name: {!r}").format(filename));
    return py::str("{}/{}").format(utils().attr("base_path"), filename);
}

// The text of a rules file, line ends read as "\n". A rule made by another tool may carry
// bytes that are no UTF-8, which the file keeps byte for byte; here they read as U+FFFD, so
// that neither the combined rules nor the test for user rules fails on them.
py::object rules_text(py::handle path) {
    return read_and_close(builtin("open")(path, "r", "encoding"_a = "utf-8", "errors"_a = "replace"));
}

// The rules frame around `lines` (bytes, each ending "\n"): the form iptables-restore reads.
py::bytes framed(py::handle lines) {
    return py::bytes("*filter\n") + py::bytes("").attr("join")(lines) + py::bytes("COMMIT\n");
}

// The lines of a rules file's bytes, split at "\n" only, as iptables-restore reads them.
py::list byte_lines(py::handle content) {
    py::list lines = content.attr("split")(py::bytes("\n"));
    if (py::len(lines) > 0 && py::len(lines[py::len(lines) - 1]) == 0) lines.attr("pop")();
    return lines;
}

// The user rules that the last load could not restore (a set they name was missing, say),
// kept beside the rules file so that a save writes them back after the live ones and the
// next load tries them again: a save must never erase a rule the user wrote.
py::object unloaded_path(py::handle filename) {
    return py::str("{}/.{}.unloaded").format(utils().attr("base_path"), filename);
}

// The rule lines of `filename` that its last load could not restore and that the file still
// holds, each ending "\n"; none when there is no such record.
py::list unloaded_rules(py::handle filename, py::handle path) {
    py::list kept;
    py::object record;
    py::object current;
    try {
        record = read_bytes(unloaded_path(filename));
        current = read_bytes(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return kept;
    }
    py::object still_there = builtin("set")(byte_lines(current));
    for (py::handle line : byte_lines(record)) {
        if (truthy(line.attr("startswith")(py::bytes("-"))) && contains(still_there, line))
            kept.append(line + py::bytes("\n"));
    }
    return kept;
}

// Records which user rules the load just made could not restore; no record when all went in.
void record_unloaded(const py::list& refused) {
    py::object path = unloaded_path(py::str("user.rules"));
    try {
        if (py::len(refused) > 0) {
            write_atomic(home, path, framed(refused));
        } else if (lexists(home, path)) {
            home("os").attr("remove")(path);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        say(py::str("[ERRO] Falha ao gravar {}: {}").format(path, describe(e)));
    }
}

// The lines of the user rules file that its load restores: the rule lines of chain INPUT of
// the filter table, each ending "\n". The file may only add rules to INPUT: a policy line, a
// chain line, another table or another chain is left out with a line naming it. Blank lines,
// comments and the frame say nothing. `complete` tells whether nothing was left out.
py::list input_rules(py::handle content, bool& complete) {
    py::list kept;
    complete = true;
    py::object table = py::none();
    const py::bytes filter("filter");
    for (py::handle line : byte_lines(content)) {
        py::list words = line.attr("split")();
        if (py::len(words) == 0 || truthy(words[0].attr("startswith")(py::bytes("#")))) continue;
        py::object first = words[0];
        if (eq(first, py::bytes("COMMIT"))) {
            table = py::none();
            continue;
        }
        if (truthy(first.attr("startswith")(py::bytes("*")))) {
            table = first[py::slice(py::int_(1), py::none(), py::none())];
            if (eq(table, filter)) continue;
        } else if (!table.is_none() && eq(table, filter) && py::len(words) >= 2 &&
                   (eq(first, py::bytes("-A")) || eq(first, py::bytes("--append"))) &&
                   eq(words[1], py::bytes("INPUT"))) {
            kept.append(line + py::bytes("\n"));
            continue;
        }
        complete = false;
        say(py::str("[WARN] Linha ignorada em user.rules: {!r}").format(process::decode(line)));
    }
    return kept;
}

// Restores the user rules one at a time, so that a rule the kernel refuses keeps no other
// out; each refused rule is printed with the tool's reason. The refused ones.
py::list restore_one_by_one(const py::list& rules) {
    py::list refused;
    for (py::handle rule : rules) {
        try {
            process::check_fed(home, process::Argv{"iptables-restore", "-n"}, framed(list_of(rule)),
                               process::Output::kCaptured);
        } catch (py::error_already_set& e) {
            if (!process::is_process_error(home, e)) throw;
            // The tool's first line says why; the rest is its usage hint.
            py::list said = process::decode(e.value().attr("stderr")).attr("strip")().attr("splitlines")();
            py::object reason = py::len(said) > 0 ? py::object(said[0]) : py::object(describe(e));
            say(py::str("[ERRO] Regra de user.rules recusada: {!r}: {}")
                    .format(process::decode(rule).attr("rstrip")("\n"), reason));
            refused.append(rule);
        }
    }
    return refused;
}

}  // namespace

// The result is the text of the rules saved (U+FFFD for bytes that are no UTF-8), "" when
// no rule carries the tag. A listing that failed gives "" too but leaves the file as it was,
// while a save always replaces it (a new file in its place): a caller that must know whether
// the file was written compares the file's identity before and after. User rules that the
// last load could not restore, and that the file still holds, stay after the live ones.
py::object save_filtered_rules(py::object comment_type, py::object filename, py::object description) {
    py::object path = rules_file(filename);
    py::object out;
    try {
        // The filter table only: the file is restored as a "*filter" table, where one line
        // of another table would make the whole file fail to load.
        out =
            process::check(home, process::Argv{"iptables-save", "-t", "filter"}, process::Output::kCaptured).out();
    } catch (py::error_already_set& e) {
        // Without a listing there is nothing to tell the saved rules from: keep them.
        if (!process::is_process_error(home, e) && !e.matches(PyExc_OSError)) throw;
        say(py::str("[ERRO] Falha ao listar regras: {}").format(describe(e)));
        return py::str("");
    }
    // The lines are selected as bytes and kept byte for byte: a rule made by another tool
    // may carry a comment that is no UTF-8. Lines end at "\n" only, as for grep: a comment
    // may hold any other separator.
    py::object tag = is_str(comment_type) ? comment_type.attr("encode")("utf-8", "surrogateescape") : comment_type;
    py::list lines = out.attr("split")(py::bytes("\n"));
    if (py::len(lines) > 0 && py::len(lines[py::len(lines) - 1]) == 0) lines.attr("pop")();
    py::list selected;
    for (py::handle line : lines) {
        if (contains(line, tag)) selected.append(line + py::bytes("\n"));
    }
    for (py::handle line : unloaded_rules(filename, path)) {
        if (!contains(selected, line)) selected.append(line);
    }
    py::object rules = py::bytes("").attr("join")(selected);
    if (py::len(selected) > 0) {
        write_atomic(home, path, framed(selected));
        say(py::str("[INFO] {} salvas em {}").format(description, filename));
        return process::decode(rules);
    }
    write_atomic(home, path, py::str("*filter\nCOMMIT\n"));
    say(py::str("[INFO] Nenhuma {} encontrada").format(description.attr("lower")()));
    return py::str("");
}

py::object read_and_clean(py::object filename) {
    py::object text = rules_text(rules_file(filename));
    return text.attr("replace")("*filter\n", "").attr("replace")("COMMIT\n", "").attr("strip")();
}

py::object load_user_rules() {
    py::object path = utils().attr("userrules");
    if (!exists(home, path)) {
        say("[INFO] Arquivo user.rules não encontrado");
        return py::bool_(false);
    }
    py::object rules = rules_text(path).attr("strip")();
    if (!truthy(rules) || eq(rules, py::str("*filter\nCOMMIT"))) {
        say("[INFO] Nenhuma regra customizada");
        return py::bool_(false);
    }
    bool complete = true;
    py::list kept = input_rules(read_bytes(path), complete);
    if (py::len(kept) == 0) {
        say("[INFO] Nenhuma regra customizada");
        return py::bool_(false);
    }
    py::list refused;
    try {
        // A file of INPUT rules alone goes to the tool as it is; otherwise only those rules.
        if (complete) {
            process::check(home, process::Argv{"iptables-restore", "-n"}.add(path));
        } else {
            process::check_fed(home, process::Argv{"iptables-restore", "-n"}, framed(kept));
        }
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e)) throw;
        say(py::str("[ERRO] Falha ao carregar user.rules: {}").format(describe(e)));
        refused = restore_one_by_one(kept);
    }
    record_unloaded(refused);
    if (py::len(refused) > 0) return py::bool_(false);
    say("[INFO] Regras customizadas carregadas");
    return py::bool_(true);
}

py::object save_ipsets() {
    py::object path = utils().attr("ipsetsets");
    try {
        // The previous file stays until a complete listing replaces it.
        write_atomic(home, path,
                     process::check(home, process::Argv{"ipset", "save"}, process::Output::kStdout).out());
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e) && !e.matches(PyExc_OSError)) throw;
        say(py::str("Erro ao salvar IPSets: {}").format(describe(e)));
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_new_client() {
    py::object u = utils();
    if (!exists(home, u.attr("ipsetsets")) || !exists(home, u.attr("iptablerules"))) return py::bool_(true);
    if (!truthy(u.attr("checkIsBlankFile")(u.attr("ipsetsets")))) return py::bool_(false);
    return u.attr("checkIsBlankFile")(u.attr("iptablerules"));
}

}  // namespace fenx::morvane
