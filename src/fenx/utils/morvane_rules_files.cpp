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

}  // namespace

// The result is the text of the rules saved (U+FFFD for bytes that are no UTF-8), "" when
// no rule carries the tag. A listing that failed gives "" too but leaves the file as it was,
// while a save always replaces it (a new file in its place): a caller that must know whether
// the file was written compares the file's identity before and after.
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
    py::object rules = py::bytes("").attr("join")(selected);
    if (py::len(selected) > 0) {
        write_atomic(home, path, py::bytes("*filter\n") + rules + py::bytes("COMMIT\n"));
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
    try {
        process::check(home, process::Argv{"iptables-restore", "-n"}.add(path));
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e)) throw;
        say(py::str("[ERRO] Falha ao carregar user.rules: {}").format(describe(e)));
        return py::bool_(false);
    }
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
