// Utils: listing one live ipset set after making sure it exists, and emptying it member by
// member while the set itself, and every rule that matches it, stays in place.
#include "morvane_parts.hpp"

namespace fenx::morvane {

py::object verify_and_list_ipset(py::object block) {
    try {
        py::object names = subprocess_run()(list_of("ipset", "list", "-name"), "stdout"_a = pipe(), "check"_a = true);
        py::list known = names.attr("stdout").attr("decode")("utf-8").attr("split")();
        if (!known.contains(block)) {
            say(concat("O conjunto '", block, "' não existe."));
            return py::none();
        }
        py::object listing = subprocess_run()(list_of("ipset", "list", block), "stdout"_a = pipe(), "check"_a = true);
        return listing.attr("stdout").attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!is_process_error(e)) throw;
        say(concat("Erro ao executar o comando ipset: ", describe(e)));
        return py::none();
    }
}

py::object clear_rules_for_block(py::object block) {
    py::object listing = utils().attr("verify_and_list_ipset")(block);
    if (listing.is_none()) return py::none();
    const py::str marker("Members:");
    py::ssize_t at = listing.attr("find")(marker).cast<py::ssize_t>();
    if (at < 0) {
        say(concat("No Members section found in the output for block ", block, "."));
        return py::none();
    }
    py::ssize_t end = static_cast<py::ssize_t>(py::len(listing));
    py::object rest = listing[py::slice(at + static_cast<py::ssize_t>(py::len(marker)), end, 1)];
    py::list members;
    for (py::handle piece : lines_of(rest.attr("strip")())) {
        py::object member = piece.attr("strip")();
        if (py::len(member) > 0) members.append(member);
    }
    if (py::len(members) == 0) {
        say(concat("No members found in block ", block, "."));
        return py::none();
    }
    for (py::handle member : members) subprocess_run()(list_of("ipset", "del", block, member));
    say(concat("Members for block ", block, " cleared successfully."));
    return py::none();
}

}  // namespace fenx::morvane
