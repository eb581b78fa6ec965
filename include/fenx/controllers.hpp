// What the firewall controllers and the mode factories share: the parser of the filter
// table listing, the restore of rule lines, and how a factory reads the mode name.
#pragma once

#include "fenx/fenx.hpp"

namespace fenx::controllers {

// The mode name a factory chooses by: the first item of a mode pair (a tuple, which must
// hold exactly two items), else the value itself, whatever it is.
inline py::object factory_mode_name(py::handle mode) {
    if (PyTuple_Check(mode.ptr())) return unpack_pair(mode).first;
    return py::reinterpret_borrow<py::object>(mode);
}

// The two readings of `iptables -nvL --line-numbers`. The base controller's is strict
// about layout: lines end at "\n", columns are split at blanks and a port field is any
// field holding "dpt:" or "spt:". The distribution controller's accepts every line
// boundary and every whitespace run, and takes a port only from a field that starts so.
enum class Listing { kBlanks, kAnyWhitespace };

// "dpt:443" and "dpt:443:x" both give "443".
inline py::object port_of(py::handle field) { return field.attr("split")(":")[py::int_(1)]; }

// The chain blocks of the listing. A fragment without " (" cannot start a chain: it is
// the rest of a rule line whose own text held "Chain " (a comment, say) and is glued back
// onto the block it was cut from.
inline py::list chain_blocks(py::handle text) {
    py::list blocks;
    for (py::handle piece : text.attr("split")("Chain ")) {
        py::object fragment = py::reinterpret_borrow<py::object>(piece);
        if (py::len(blocks) > 0 && !fragment.contains(" (")) {
            const size_t last = py::len(blocks) - 1;
            blocks[last] = concat(blocks[last], "Chain ", fragment);
        } else {
            blocks.append(fragment);
        }
    }
    return blocks;
}

// One row per rule line: fifteen text values in the order the callers read them.
inline py::list table_rows(py::handle text, Listing listing) {
    const bool loose = listing == Listing::kAnyWhitespace;
    py::object split = lookup("re", "split");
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
                    return loose ? truthy(field.attr("startswith")(tag)) : field.contains(tag);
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

// The filter table as the listing tool prints it; a failing tool raises the process error.
inline py::str filter_listing() {
    py::object output = import("subprocess").attr("check_output")(
        list_of("iptables", "-nvL", "-t", "filter", "--line-numbers"));
    return output.attr("decode")("utf-8");
}

// Hands rule lines, joined by "\n", to iptables-restore through a private temporary file
// that is gone when the call ends, however it ends. The tool's verdict is not examined.
inline void restore_rules(py::handle rules) {
    py::object text = py::str("\n").attr("join")(rules);
    py::object file = import("tempfile").attr("NamedTemporaryFile")("w", "encoding"_a = "utf-8");
    try {
        file.attr("write")(text);
        file.attr("flush")();
        import("subprocess").attr("run")(list_of("iptables-restore", "--verbose", file.attr("name")));
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

}  // namespace fenx::controllers
