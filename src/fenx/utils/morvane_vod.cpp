// Utils: the live set "vod" and the vod step, which refills it from the engine file and
// brings the stored peers into the ipset list file.
#include "morvane_parts.hpp"

namespace fenx::morvane {

py::object check_vod(py::object vodip) {
    py::object listing = subprocess_run()(list_of("ipset", "list", "vod"), "stdout"_a = pipe(), "text"_a = true);
    if (!eq(listing.attr("returncode"), py::int_(0))) return py::bool_(false);
    py::object out = listing.attr("stdout");
    if (!out.contains("Members:")) return py::bool_(false);
    py::tuple headers = py::make_tuple("Name", "Type", "Header", "Size", "References", "Number");
    for (py::handle line : lines_of(out)) {
        py::object member = line.attr("strip")();
        if (py::len(member) == 0 || truthy(line.attr("startswith")(headers))) continue;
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
        try {
            subprocess_run()(list_of("ipset", "create", "vod", "hash:net", "-exist"), "check"_a = true);
            subprocess_run()(list_of("ipset", "-A", "vod", vodip), "check"_a = true);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            say(describe(e));
        }
        py::object peers = u.attr("peers");
        if (exists(peers) && !truthy(u.attr("checkIsBlankFile")(peers))) {
            u.attr("add_peers_rules")();
        } else {
            u.attr("write_file")(peers);
        }
    } catch (py::error_already_set& e) {
        if (!is_process_error(e)) throw;
        say("error");
    }
    return py::none();
}

}  // namespace fenx::morvane
