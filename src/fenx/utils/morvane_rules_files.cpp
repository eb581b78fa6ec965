// Utils: the rules files (the tagged live rules saved in iptables-restore form, and the user
// rules loaded back), the saved-sets file and the test for a node without saved state.
#include "morvane_parts.hpp"

#include <csignal>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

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

// The lines of the tools' output, split at "\n" only: a comment of a rule made by another
// tool may hold any other separator, and its line is kept byte for byte. The record of the
// refused rules, written from these lines, is read the same way.
py::list byte_lines(py::handle content) {
    py::list lines = content.attr("split")(py::bytes("\n"));
    if (py::len(lines) > 0 && py::len(lines[py::len(lines) - 1]) == 0) lines.attr("pop")();
    return lines;
}

// The lines of a rules file as its readers read them: "\r\n", a lone "\r" and "\n" each end a
// line, so that a file saved by an editor of another system reads as the rules it holds.
py::list file_lines(py::handle content) { return content.attr("splitlines")(); }

// `line` with the "\n" it ends with taken off.
py::object without_line_end(py::handle line) { return line[py::slice(0, py::len(line) - 1, 1)]; }

// The filter table as iptables-save lists it, in lines; None, with a line that says why, when
// it cannot be listed.
py::object filter_listing() {
    try {
        // The filter table only: a rules file is restored as a "*filter" table, where one
        // line of another table would make the whole file fail to load.
        return byte_lines(
            process::check(home, process::Argv{"iptables-save", "-t", "filter"}, process::Output::kCaptured)
                .out());
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e) && !e.matches(PyExc_OSError)) throw;
        say(py::str("[ERRO] Falha ao listar regras: {}").format(describe(e)));
        return py::none();
    }
}

// A place among the rules that a save writes, as the record of the refused rules keeps it:
// at the start, or after the n-th line of a given text among the tagged lines of the listing.
// Counting the occurrences keeps identical rules apart.
constexpr const char* kAtStart = "#start";

class Places {
public:
    // The place right after `line` (without its "\n"), the next tagged line of the listing.
    py::object after(py::handle line) {
        std::size_t n = seen_.contains(line) ? seen_[line].cast<std::size_t>() + 1 : 1;
        seen_[line] = n;
        return py::bytes("#after " + std::to_string(n) + " ") + line;
    }

private:
    py::dict seen_;
};

// Where a rule refused now would stand among the user rules that a save writes: after the
// last rule of chain INPUT that carries the user tag, or at the start when there is none.
// None when the table cannot be listed; the save then puts the rule after the others.
py::object place_now() {
    py::object lines = filter_listing();
    if (lines.is_none()) return lines;
    const py::bytes tag(iptables::kUserTag);
    py::object place = py::bytes(kAtStart);
    Places places;
    for (py::handle line : lines) {
        if (!contains(line, tag)) continue;
        py::object after = places.after(line);
        if (truthy(line.attr("startswith")(py::bytes("-A INPUT ")))) place = after;
    }
    return place;
}

// A user rule that its load could not restore (a set it names was missing, say), and its
// place among the rules that went in: a save writes it back there, so that the next load
// restores it in the user's order once it can. A record written before places were kept has
// none (None): such a rule goes after the others.
struct Unloaded {
    py::object place;
    py::object rule;  // its line as user.rules holds it, ending "\n"
};

// The record of the refused rules, kept beside the rules file: a save must never erase a rule
// the user wrote. A rules file of the refused rules, each one's place on the comment line
// before it.
py::object unloaded_path(py::handle filename) {
    return py::str("{}/.{}.unloaded").format(utils().attr("base_path"), filename);
}

// The refused rules that the record of `filename` holds, in the user's order; none without a
// record.
std::vector<Unloaded> read_unloaded(py::handle filename) {
    std::vector<Unloaded> record;
    py::object content;
    try {
        content = read_bytes(unloaded_path(filename));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return record;
    }
    py::object place = py::none();
    for (py::handle line : byte_lines(content)) {
        if (truthy(line.attr("startswith")(py::bytes("#")))) {
            place = py::reinterpret_borrow<py::object>(line);
        } else if (truthy(line.attr("startswith")(py::bytes("-")))) {
            record.push_back({place, line + py::bytes("\n")});
            place = py::none();
        }
    }
    return record;
}

// Records the refused rules of `filename`; no record when there are none. A record that
// cannot be written is reported: the rules themselves went where they could.
void write_unloaded(py::handle filename, const std::vector<Unloaded>& record) {
    py::object path = unloaded_path(filename);
    try {
        if (record.empty()) {
            if (lexists(home, path)) home("os").attr("remove")(path);
            return;
        }
        py::list lines;
        for (const Unloaded& refused : record) {
            if (!refused.place.is_none()) lines.append(refused.place + py::bytes("\n"));
            lines.append(refused.rule);
        }
        write_atomic(home, path, framed(lines));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        say(py::str("[ERRO] Falha ao gravar {}: {}").format(path, describe(e)));
    }
}

// `live` (the tagged lines of the listing, each ending "\n") with the refused rules of
// `filename` back at their places: those that the rules file at `path` still holds and that
// are not live again. The record keeps only these.
py::list with_unloaded(py::handle filename, py::handle path, const py::list& live) {
    std::vector<Unloaded> record = read_unloaded(filename);
    if (record.empty()) return live;
    py::set held;
    try {
        for (py::handle line : file_lines(read_bytes(path))) held.add(line + py::bytes("\n"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    py::object is_live = builtin("set")(live);
    std::vector<Unloaded> kept;
    for (const Unloaded& refused : record) {
        if (contains(held, refused.rule) && !contains(is_live, refused.rule)) kept.push_back(refused);
    }
    if (kept.size() != record.size()) write_unloaded(filename, kept);

    // after[j]: the refused rules that go right after live line j; after[n]: after them all.
    const std::size_t n = py::len(live);
    py::dict index;
    Places places;
    for (std::size_t j = 0; j < n; ++j) index[places.after(without_line_end(live[j]))] = j;
    py::list out;
    std::vector<py::list> after(n + 1);
    for (const Unloaded& refused : kept) {
        if (!refused.place.is_none() && eq(refused.place, py::bytes(kAtStart))) {
            out.append(refused.rule);
        } else if (!refused.place.is_none() && index.contains(refused.place)) {
            after[index[refused.place].cast<std::size_t>()].append(refused.rule);
        } else {
            after[n].append(refused.rule);
        }
    }
    for (std::size_t j = 0; j <= n; ++j) {
        if (j < n) out.append(live[j]);
        for (py::handle rule : after[j]) out.append(rule);
    }
    return out;
}

// The lines of the user rules file that its load restores: the rule lines of chain INPUT of
// the filter table, each ending "\n". The file may only add rules to INPUT: a policy line, a
// chain line, another table or another chain is left out with a line naming it. Blank lines,
// comments and the frame say nothing. `as_is` tells whether iptables-restore reads the file
// itself as these lines: nothing left out, and no line ended by a carriage return.
py::list input_rules(py::handle content, bool& as_is) {
    py::list kept;
    as_is = !contains(content, py::bytes("\r"));
    py::object table = py::none();
    const py::bytes filter("filter");
    for (py::handle line : file_lines(content)) {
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
        as_is = false;
        say(py::str("[WARN] Linha ignorada em user.rules: {!r}").format(process::decode(line)));
    }
    return kept;
}

// Restores rules[from, to) with one iptables-restore that adds them after the rules present.
// None when they went in; else the tool's failure, and nothing of them went in.
py::object restore_run(const py::list& rules, std::size_t from, std::size_t to) {
    py::object run = rules[py::slice(static_cast<py::ssize_t>(from), static_cast<py::ssize_t>(to), 1)];
    try {
        process::check_fed(home, process::Argv{"iptables-restore", "-n"}, framed(run), process::Output::kCaptured);
        return py::none();
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e)) throw;
        return e.value();
    }
}

// After a restore of all the user rules failed: restores those the kernel takes, in the
// user's order, so that a refused rule keeps no other out, and returns the others, each
// printed with the tool's reason and recorded with its place. The rules go in runs, one
// restore each (each run that goes in is added after the last): a run that fails is halved
// until the rule that fails stands alone, and after a run that went in the next is twice as
// long. One refused rule among 1,000 so costs about twenty restores, and every rule refused
// about one each. A restore killed at the tools' time limit says nothing of its rules: it
// ends the search, and the rules not yet restored are refused with it, so that no hung tool
// holds the firewall lock for a thousand more time limits.
std::vector<Unloaded> restore_in_runs(const py::list& rules) {
    std::vector<Unloaded> refused;
    const std::size_t n = py::len(rules);
    std::size_t at = 0;
    std::size_t run = n - n / 2;  // the whole of them has just failed
    py::object place = py::none();
    bool moved = true;  // whether rules went in since `place` was taken
    while (at < n) {
        run = std::min(run, n - at);
        py::object failure = restore_run(rules, at, at + run);
        const bool killed = !failure.is_none() && eq(failure.attr("returncode"), py::int_(-SIGKILL));
        if (killed) run = 1;
        if (failure.is_none()) {
            at += run;
            run *= 2;
            moved = true;
        } else if (run > 1) {
            run -= run / 2;
        } else {
            py::object rule = rules[at];
            // The tool's first line says why; the rest is its usage hint.
            py::list said = process::decode(failure.attr("stderr")).attr("strip")().attr("splitlines")();
            py::object reason = py::len(said) > 0 ? py::object(said[0]) : py::object(py::str(failure));
            say(py::str("[ERRO] Regra de user.rules recusada: {!r}: {}")
                    .format(process::decode(without_line_end(rule)), reason));
            if (moved) {
                place = place_now();
                moved = false;
            }
            refused.push_back({place, rule});
            at += 1;
            if (!killed) continue;
            for (; at < n; ++at) refused.push_back({place, rules[at]});
        }
    }
    return refused;
}

}  // namespace

// The result is the text of the rules saved (U+FFFD for bytes that are no UTF-8), "" when
// no rule carries the tag. A listing that failed gives "" too but leaves the file as it was,
// while a save always replaces it (a new file in its place): a caller that must know whether
// the file was written compares the file's identity before and after. User rules that the
// last load could not restore, and that the file still holds, stay at their places among the
// live ones.
py::object save_filtered_rules(py::object comment_type, py::object filename, py::object description) {
    py::object path = rules_file(filename);
    // Without a listing there is nothing to tell the saved rules from: keep them.
    py::object listed = filter_listing();
    if (listed.is_none()) return py::str("");
    // The lines are selected as bytes and kept byte for byte: a rule made by another tool
    // may carry a comment that is no UTF-8.
    py::object tag = is_str(comment_type) ? comment_type.attr("encode")("utf-8", "surrogateescape") : comment_type;
    py::list live;
    for (py::handle line : listed) {
        if (contains(line, tag)) live.append(line + py::bytes("\n"));
    }
    py::list selected = with_unloaded(filename, path, live);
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
    bool as_is = true;
    py::list kept = input_rules(read_bytes(path), as_is);
    if (py::len(kept) == 0) {
        say("[INFO] Nenhuma regra customizada");
        return py::bool_(false);
    }
    std::vector<Unloaded> refused;
    try {
        if (as_is) {
            process::check(home, process::Argv{"iptables-restore", "-n"}.add(path));
        } else {
            process::check_fed(home, process::Argv{"iptables-restore", "-n"}, framed(kept));
        }
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e)) throw;
        say(py::str("[ERRO] Falha ao carregar user.rules: {}").format(describe(e)));
        if (eq(e.value().attr("returncode"), py::int_(-SIGKILL))) {
            // The tool was killed at its time limit: no rule went in, none was judged, and a
            // search would only meet the hung tool again. Every rule waits for the next load.
            py::object place = place_now();
            for (py::handle rule : kept) refused.push_back({place, py::reinterpret_borrow<py::object>(rule)});
        } else {
            refused = restore_in_runs(kept);
        }
    }
    write_unloaded(py::str("user.rules"), refused);
    if (!refused.empty()) return py::bool_(false);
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
