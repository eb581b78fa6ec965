// The listing parser and the rule-line restore of the firewall controllers.
#include "fenx/controllers.hpp"

#include "fenx/process.hpp"

namespace fenx::controllers {

namespace {

// "dpt:443" and "dpt:443:x" both give "443".
py::object port_of(py::handle field) { return field.attr("split")(":")[py::int_(1)]; }

// The chain blocks of the listing. A fragment without " (" cannot start a chain: it is
// the rest of a rule line whose own text held "Chain " (a comment, say) and is glued back
// onto the block it was cut from. The pieces of a block are joined once, at the end.
py::list chain_blocks(py::handle text) {
    py::list blocks;
    py::str cut("Chain ");
    for (py::handle piece : text.attr("split")(cut)) {
        const size_t count = py::len(blocks);
        if (count > 0 && !contains(piece, py::str(" ("))) {
            py::object pieces = blocks[count - 1];
            pieces.attr("append")(cut);
            pieces.attr("append")(piece);
        } else {
            blocks.append(list_of(piece));
        }
    }
    py::list joined;
    for (py::handle pieces : blocks) joined.append(py::str("").attr("join")(pieces));
    return joined;
}

// One row per rule line: fifteen text values in the order the callers read them. The
// columns are cut with `home`'s re.
py::list table_rows(const Module& home, py::handle text, Listing listing) {
    const bool loose = listing == Listing::kAnyWhitespace;
    py::object split = home("re").attr("split");
    py::str separator(loose ? "\\s+" : " +");
    py::str dash("-");
    py::list rows;
    for (py::handle block : chain_blocks(text)) {
        if (!truthy(block)) continue;
        py::list parts = block.attr("split")(" (", 1);
        if (py::len(parts) < 2) continue;  // text before the first chain that names none
        py::object chain = parts[0];
        py::object info = parts[1];
        py::object lines = loose ? info.attr("splitlines")() : info.attr("split")("\n");
        for (py::handle line : lines[py::slice(2, py::len(lines), 1)]) {
            if (!truthy(line)) continue;
            py::list fields = split(separator, line.attr("strip")());
            const size_t count = py::len(fields);
            if (count < 10) continue;
            auto interface = [&](size_t i) -> py::object {
                return eq(fields[i], py::str("*")) ? py::object(dash) : py::object(fields[i]);
            };
            py::dict row;
            row["num"] = fields[0];
            row["packets"] = fields[1];
            row["bytes"] = fields[2];
            row["target"] = fields[3];
            row["protocol"] = fields[4];
            row["opt"] = fields[5];
            row["iin"] = interface(6);
            row["iout"] = interface(7);
            row["src"] = fields[8];
            row["dst"] = fields[9];
            row["srcport"] = dash;
            row["dstport"] = dash;
            if (count >= 12 && eq(fields[10], py::str("match-set"))) row["src"] = fields[11];
            for (size_t i = 10; i < count; ++i) {
                py::object field = fields[i];
                auto holds = [&](const char* tag) {
                    return loose ? truthy(field.attr("startswith")(tag)) : contains(field, py::str(tag));
                };
                if (holds("dpt:")) {
                    row["dstport"] = port_of(field);
                } else if (holds("spt:")) {
                    row["srcport"] = port_of(field);
                }
            }
            row["Level"] = py::str("");
            row["Custom"] = py::str("");
            row["Chain"] = chain;
            rows.append(row);
        }
    }
    return rows;
}

}  // namespace

// A rule whose text is no UTF-8 (made by another tool) is listed with U+FFFD in its place
// instead of making the listing fail.
py::list filter_rows(const Module& home, Listing listing) {
    process::Argv argv{"iptables", "-nvL", "-t", "filter", "--line-numbers"};
    return table_rows(home, process::check(home, argv, process::Output::kStdout).out_text(), listing);
}

py::object row_numbered(py::handle rows, py::handle num) {
    for (py::handle row : rows) {
        if (eq(row["num"], num)) return py::reinterpret_borrow<py::object>(row);
    }
    return py::none();
}

void keep_mode_and_loader(py::object self, py::object mode, py::object farnoth) {
    py::setattr(self, "mode", mode);
    py::setattr(self, "farnoth", farnoth);
}

// The file is closed, and so removed, on every path.
py::object load_iptables_rules(const Module& home, py::handle rules) {
    py::object text = py::str("\n").attr("join")(rules);
    py::object file = home("tempfile").attr("NamedTemporaryFile")("w", "encoding"_a = "utf-8");
    Closing closing(file.attr("close"));
    file.attr("write")(text);
    file.attr("flush")();
    process::Argv argv{"iptables-restore", "--verbose"};
    process::run(home, argv.add(file.attr("name")), process::Output::kShown);
    closing.close();
    return py::none();
}

}  // namespace fenx::controllers
