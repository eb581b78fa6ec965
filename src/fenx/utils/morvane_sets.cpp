// Utils: listing one live ipset set after making sure it exists, and emptying it member by
// member while the set itself, and every rule that matches it, stays in place.
#include "morvane_parts.hpp"

namespace fenx::morvane {

// Asks for the set names first, so a missing set ends in a message and None instead of a failed
// listing. The result is the listing's whole text, header included; None means the reason has
// already been printed.
py::object verify_and_list_ipset(py::object block) {
    using process::Argv;
    try {
        py::str names = process::check(home, Argv{"ipset", "list", "-name"}, process::Output::kStdout).out_text();
        // Splitting compares whole names: "vod" does not match a set called "vod2".
        if (!contains(names.attr("split")(), block)) {
            say(py::str("O conjunto '{}' não existe.").format(block));
            return py::none();
        }
        return process::check(home, Argv{"ipset", "list"}.add(block), process::Output::kStdout).out_text();
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e)) throw;
        say(py::str("Erro ao executar o comando ipset: {}").format(describe(e)));
        return py::none();
    }
}

// Returns None on every path, so a caller such as load_vod cannot tell from the result whether
// anything was removed.
py::object clear_rules_for_block(py::object block) {
    py::object listing = utils().attr("verify_and_list_ipset")(block);
    if (listing.is_none()) return py::none();
    const py::str marker("Members:");
    py::object at = listing.attr("find")(marker);
    if (at < py::int_(0)) {
        say(py::str("No Members section found in the output for block {}.").format(block));
        return py::none();
    }
    // Starts just past the marker: found at 120, its 8 characters make the slice begin at 128,
    // leaving out the header lines.
    py::object rest = listing[py::slice(at + py::int_(py::len(marker)), py::none(), py::none())];
    py::list members;
    for (py::handle piece : lines_of(rest.attr("strip")())) {
        py::object member = piece.attr("strip")();
        if (truthy(member)) members.append(member);
    }
    if (py::len(members) == 0) {
        say(py::str("No members found in block {}.").format(block));
        return py::none();
    }
    // Works from the listing taken above; a member added since then stays in the set.
    for (py::handle member : members) {
        ipset::remove(home, block, member, {}, {process::Output::kShown, false});
    }
    say(py::str("Members for block {} cleared successfully.").format(block));
    return py::none();
}

}  // namespace fenx::morvane
