// Utils: the live set "vod" and the vod step, which refills it from the engine file and
// brings the stored peers into the ipset list file.
#include "morvane_parts.hpp"

namespace fenx::morvane {

py::object check_vod(py::object vodip) {
    process::Completed listing =
        process::run(home, process::Argv{"ipset", "list", "vod"}, process::Output::kStdout);
    if (!listing.ok()) return py::bool_(false);
    py::str out = listing.out_text();
    if (!contains(out, py::str("Members:"))) return py::bool_(false);
    py::tuple headers = py::make_tuple("Name", "Type", "Header", "Size", "References", "Number");
    for (py::handle line : lines_of(out)) {
        py::object member = line.attr("strip")();
        if (!truthy(member) || truthy(line.attr("startswith")(headers))) continue;
        if (eq(member, vodip)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object load_vod(py::object mode) {
    py::object u = utils();
    try {
        u.attr("clear_rules_for_block")("vod");
        py::object vodip = u.attr("get_vod_ip")(mode);
        for (const char* none : {"", "null", "127.0.0.1"}) {
            if (eq(vodip, py::str(none))) return py::none();
        }
        // An address set "vod" would refuse is not handed to ipset, which would resolve a
        // name itself or read a leading "-" as an option.
        py::object member = ipset::kept_member(vodip, ipset::Members::kNetworks);
        try {
            if (!member.is_none()) {
                constexpr ipset::Manner checked{process::Output::kShown, true};
                ipset::create(home, "vod", {"hash:net", "-exist"}, checked);
                ipset::add(home, ipset::Add::kAppend, "vod", member, {}, checked);
            }
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            say(describe(e));
        }
        py::object peers = u.attr("peers");
        auto stored = [&] {
            if (exists(home, peers) && !truthy(u.attr("checkIsBlankFile")(peers))) return true;
            u.attr("write_file")(peers);
            return false;
        };
        if (stored()) u.attr("add_peers_rules")();
    } catch (py::error_already_set& e) {
        if (!process::is_process_error(home, e)) throw;
        say("error");
    }
    return py::none();
}

}  // namespace fenx::morvane
