// Utils: the engine file (mode detection and the VOD address) and the firewall status file.
// Both are `key: value` lines written outside the system and only read here.
#include "morvane_parts.hpp"

namespace fenx::morvane {

namespace {

// `key: value` lines: the value of a line is the text between the first and the second
// ": ", or None when the line has no separator.
py::object line_value(py::handle line, const char* key) {
    py::list fields = line.attr("split")(": ");
    if (py::len(fields) < 2 || !eq(fields[0], py::str(key))) return py::none();
    return fields[1];
}

// The lines of an engine file, read with its line ends as they are: "\r\n" ends a line as
// "\n" does (a file saved on another system keeps no "\r" in its values); every other
// character, a lone "\r" included, stays in its line.
py::list engine_lines(py::handle path) { return lines_of(read_text(path, true).attr("replace")("\r\n", "\n")); }

}  // namespace

py::object checkmode() {
    py::object u = utils();
    if (exists(home, u.attr("engine"))) {
        py::list lines = engine_lines(u.attr("engine"));
        py::object mode = py::str("");
        py::object origin = py::str("");
        for (py::handle line : lines) {
            py::object value = line_value(line, "mode");
            if (!value.is_none()) mode = value;
            value = line_value(line, "origin");
            if (!value.is_none()) origin = value;
        }
        // An engine file still being written has fewer lines; it counts as no engine file.
        if (py::len(lines) > 5) return py::make_tuple(mode, origin);
        return py::make_tuple("", "");
    }
    if (exists(home, u.attr("enginevod"))) {
        for (py::handle line : engine_lines(u.attr("enginevod"))) {
            py::object value = line_value(line, "origin");
            if (!value.is_none()) return py::make_tuple("vod", value);
        }
        return py::make_tuple("vod", "");
    }
    py::object rescans = u.attr("rs");
    // A daemon thread of an exiting interpreter rescans no more: each rescan waits 5 s.
    if (rescans < py::int_(10) && !stopping::requested()) {
        u.attr("rs") = rescans + py::int_(1);
        say("File engine.yml not found, rescan in 5 seconds");
        home("time").attr("sleep")(5);
        return u.attr("checkmode")();
    }
    if (exists(home, py::str("/usr/local/etc/vod"))) {
        say("Arquivo engine.yml não encontrado, iniciando o serviço");
    } else {
        say("Arquivo engine.yml não encontrado, o serviço não pode ser iniciado");
    }
    return py::make_tuple("", "");
}

py::object get_vod_ip(py::object mode) {
    py::object u = utils();
    py::object path = eq(mode, py::str("vod")) ? u.attr("enginevod") : u.attr("engine");
    if (!exists(home, path)) return py::str("");
    for (py::handle line : engine_lines(path)) {
        py::object value = line_value(line, "vod");
        if (!value.is_none()) return value;
    }
    return py::str("");
}

py::object check_firewall_status() {
    py::object path = utils().attr("firewallconf");
    if (!exists(home, path)) {
        say("status-off");
        return py::bool_(false);
    }
    py::object value;
    try {
        py::list fields = read_text(path, true).attr("split")(": ");
        if (py::len(fields) < 2) {
            say(py::str("[ERRO] Status do firewall ilegível em {}: nenhum separador ': '").format(path));
            say("status-off");
            return py::bool_(false);
        }
        value = fields[1];
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(py::str("[ERRO] Falha ao ler o status do firewall em {}: {}").format(path, describe(e)));
        say("status-off");
        return py::bool_(false);
    }
    bool on = eq(value, py::str("on"));
    say(on ? "status-on" : "status-off");
    return py::bool_(on);
}

}  // namespace fenx::morvane
