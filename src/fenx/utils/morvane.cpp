// Utils: the system's file locations, and the operations on files and firewall commands
// that every controller, the loader and the monitors build on. SSHEncoder writes the
// ipset list records as JSON.
//
// Every operation looks up the class at call time, so a path attribute reassigned by a
// test or by the host takes effect on the next call.
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

py::object utils() { return lookup("fenx.utils.morvane", "Utils"); }

py::object subprocess_run() { return lookup("subprocess", "run"); }

py::object pipe() { return lookup("subprocess", "PIPE"); }

bool is_process_error(py::error_already_set& e) {
    return matches(e, "subprocess", "CalledProcessError");
}

bool is_json_error(py::error_already_set& e) { return matches(e, "json", "JSONDecodeError"); }

py::object json_loads(py::handle text) { return import("json").attr("loads")(text); }

py::dict empty_list_file() {
    py::dict data;
    data["list"] = py::list();
    return data;
}

// A set entry of an ipset list file holding one member, keys in the file's order.
py::dict new_set_entry(py::handle name, py::handle member) {
    py::dict entry;
    entry["name"] = name;
    entry["type"] = "hash:net";
    entry["values"] = list_of(member);
    entry["ssh"] = py::list();
    return entry;
}

// The mode name of a mode value: the text itself, or the first item of a mode pair.
py::object mode_name(py::handle mode) {
    if (is_str(mode)) return py::reinterpret_borrow<py::object>(mode);
    if (PyTuple_Check(mode.ptr()) || PyList_Check(mode.ptr())) {
        if (py::len(mode) > 0) return mode[py::int_(0)];
    }
    return py::none();
}

bool is_vod(py::handle mode) { return eq(mode_name(mode), py::str("vod")); }

// `key: value` lines: the value of a line is the text between the first and the second
// ": ", or None when the line has no separator.
py::object line_value(py::handle line, const char* key) {
    py::list fields = line.attr("split")(": ");
    if (py::len(fields) < 2 || !eq(fields[0], py::str(key))) return py::none();
    return fields[1];
}

py::list lines_of(py::handle text) { return text.attr("split")("\n"); }

// A rules file name joined to base_path: only a bare name, so that no caller can make the
// system read or write outside its rules directory.
py::object rules_file(py::handle filename) {
    bool bare = is_str(filename) && py::len(filename) > 0 && !filename.contains("/") &&
                !filename.contains(py::str("\0", 1)) && !eq(filename, py::str(".")) &&
                !eq(filename, py::str(".."));
    if (!bare) {
        raise(builtin("ValueError")(concat("not a bare rules file name: ", builtin("repr")(filename))));
    }
    return concat(utils().attr("base_path"), "/", filename);
}

// ---------------------------------------------------------------------------------------
// Path table and ipset list file

py::object get_config_path(py::object mode) {
    py::object u = utils();
    const std::pair<const char*, const char*> table[] = {
        {"origin", "ipsetlist"},
        {"edge", "ipset_list_edges"},
        {"distribution", "ipsetdistribution"},
        {"vod", "vodjson"},
    };
    for (const auto& [name, attribute] : table) {
        if (eq(mode, py::str(name))) return u.attr(attribute);
    }
    return u.attr("ipsetlist");
}

py::object load_config(py::object mode) {
    py::object path = utils().attr("get_config_path")(mode);
    if (!exists(path)) {
        say(concat("[WARN] Arquivo de configuração não encontrado: ", path));
        return empty_list_file();
    }
    py::object data;
    try {
        data = json_loads(read_text(path));
    } catch (py::error_already_set& e) {
        if (!is_json_error(e)) throw;
        say(concat("[ERRO] Falha ao interpretar JSON em ", path, ": ", describe(e)));
        return empty_list_file();
    }
    if (!PyDict_Check(data.ptr()) || !data.contains("list")) {
        say(concat("[WARN] Estrutura inválida em ", path, ", retornando padrão vazio"));
        return empty_list_file();
    }
    return data;
}

py::object add_ip_to_ipset_json(py::object set_name, py::object ip, py::object mode) {
    py::object path = utils().attr("get_config_path")(mode);
    py::object text = py::str("");
    try {
        text = read_text(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    py::object data = empty_list_file();
    if (py::len(text) > 0) {
        try {
            data = json_loads(text);
        } catch (py::error_already_set& e) {
            // Starting from an empty list here would overwrite every entry of the file.
            if (!is_json_error(e)) throw;
            say(concat("[ERRO] Falha ao interpretar JSON em ", path, ": ", describe(e)));
            return py::none();
        }
    }
    py::object entries = data["list"];
    bool found = false;
    for (py::handle entry : entries) {
        // A file whose entries are not objects is not ours to rewrite; `in` on a text entry
        // would test for a substring instead of a key.
        if (!PyDict_Check(entry.ptr())) {
            raise(builtin("TypeError")(concat("set entry of ", path, " is not an object: ", builtin("repr")(entry))));
        }
        if (!entry.contains("name") || !eq(entry["name"], set_name)) continue;
        if (!entry.contains("values")) {
            entry["values"] = list_of(ip);
        } else if (!entry["values"].contains(ip)) {
            entry["values"].attr("append")(ip);
        }
        found = true;
        break;
    }
    if (!found) {
        entries.attr("append")(new_set_entry(set_name, ip));
    }
    write_atomic(path, json_indented(data));
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Engine file, mode detection and firewall status

py::object checkmode() {
    py::object u = utils();
    if (exists(u.attr("engine"))) {
        py::list lines = lines_of(read_text(u.attr("engine"), true));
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
    if (exists(u.attr("enginevod"))) {
        for (py::handle line : lines_of(read_text(u.attr("enginevod"), true))) {
            py::object value = line_value(line, "origin");
            if (!value.is_none()) return py::make_tuple("vod", value);
        }
        return py::make_tuple("vod", "");
    }
    py::object rescans = u.attr("rs");
    if (rescans < py::int_(10)) {
        u.attr("rs") = rescans + py::int_(1);
        say("File engine.yml not found, rescan in 5 seconds");
        lookup("time", "sleep")(5);
        return u.attr("checkmode")();
    }
    if (exists(py::str("/usr/local/etc/vod"))) {
        say("Arquivo engine.yml não encontrado, iniciando o serviço");
    } else {
        say("Arquivo engine.yml não encontrado, o serviço não pode ser iniciado");
    }
    return py::make_tuple("", "");
}

py::object get_vod_ip(py::object mode) {
    py::object u = utils();
    py::object path = eq(mode, py::str("vod")) ? u.attr("enginevod") : u.attr("engine");
    if (!exists(path)) return py::str("");
    for (py::handle line : lines_of(read_text(path, true))) {
        py::object value = line_value(line, "vod");
        if (!value.is_none()) return value;
    }
    return py::str("");
}

py::object check_firewall_status() {
    py::object path = utils().attr("firewallconf");
    if (!exists(path)) {
        say("status-off");
        return py::bool_(false);
    }
    py::object value;
    try {
        py::list fields = read_text(path, true).attr("split")(": ");
        if (py::len(fields) < 2) {
            say(concat("[ERRO] Status do firewall ilegível em ", path, ": nenhum separador ': '"));
            say("status-off");
            return py::bool_(false);
        }
        value = fields[1];
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(concat("[ERRO] Falha ao ler o status do firewall em ", path, ": ", describe(e)));
        say("status-off");
        return py::bool_(false);
    }
    bool on = eq(value, py::str("on"));
    say(on ? "status-on" : "status-off");
    return py::bool_(on);
}

// ---------------------------------------------------------------------------------------
// The VOD set and the vod step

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

// ---------------------------------------------------------------------------------------
// Live set listing and emptying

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

// ---------------------------------------------------------------------------------------
// Rule commands and default policies

py::object add_rule(py::object target, py::object protocol, py::object iin, py::object src, py::object srcport,
                    py::object /*iout*/, py::object dst, py::object dstport) {
    const py::str none("");
    auto given = [&](py::handle value) { return !eq(value, none); };
    py::list argv = list_of("iptables", "-A", "INPUT", "-p", protocol);
    if (given(iin)) {
        argv.append("-i");
        argv.append(iin);
    }
    if (given(src)) append_address_match(argv, src, "-s", "src");
    if (given(dst)) append_address_match(argv, dst, "-d", "dst");
    if (given(srcport)) {
        argv.append("--sport");
        argv.append(srcport);
    }
    if (given(dstport)) {
        argv.append("--dport");
        argv.append(dstport);
    }
    argv.append("-j");
    argv.append(target);
    if (!given(iin)) {
        for (const char* word : {"-m", "comment", "--comment", "fenx"}) argv.append(word);
    }
    py::object done = subprocess_run()(argv, "stdout"_a = pipe(), "stderr"_a = pipe());
    py::object errors = done.attr("stderr");
    if (py::len(errors) > 0) say(errors.attr("decode")("utf-8"));
    return errors;
}

py::object policies_patterns() {
    const std::vector<std::vector<const char*>> commands = {
        {"iptables", "-P", "INPUT", "DROP"},
        {"iptables", "-P", "FORWARD", "DROP"},
        {"iptables", "-P", "OUTPUT", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "NONE", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "!", "--syn", "-m", "state", "--state", "NEW", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "ALL", "-j", "DROP"},
    };
    try {
        for (const auto& command : commands) {
            py::list argv;
            for (const char* word : command) argv.append(word);
            subprocess_run()(argv, "check"_a = true);
        }
    } catch (py::error_already_set& e) {
        if (!is_process_error(e)) throw;
        say(concat("Error: ", " ", describe(e)));
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Rules files and saved sets

py::object save_filtered_rules(py::object comment_type, py::object filename, py::object description) {
    py::object path = rules_file(filename);
    py::object listing;
    try {
        // The filter table only: the file is restored as a "*filter" table, where one line
        // of another table would make the whole file fail to load.
        listing = subprocess_run()(list_of("iptables-save", "-t", "filter"), "stdout"_a = pipe(),
                                   "stderr"_a = lookup("subprocess", "DEVNULL"), "check"_a = true);
    } catch (py::error_already_set& e) {
        // Without a listing there is nothing to tell the saved rules from: keep them.
        if (!is_process_error(e) && !e.matches(PyExc_OSError)) throw;
        say(concat("[ERRO] Falha ao listar regras: ", describe(e)));
        return py::str("");
    }
    py::object out = listing.attr("stdout").attr("decode")("utf-8");
    // Lines end at "\n" only, as for grep: a comment may hold any other separator.
    py::list lines = lines_of(out);
    if (py::len(lines) > 0 && py::len(lines[py::len(lines) - 1]) == 0) lines.attr("pop")();
    py::list selected;
    for (py::handle line : lines) {
        if (line.contains(comment_type)) selected.append(concat(line, "\n"));
    }
    py::object rules = py::str("").attr("join")(selected);
    if (py::len(selected) > 0) {
        write_atomic(path, concat("*filter\n", rules, "COMMIT\n"));
        say(concat("[INFO] ", description, " salvas em ", filename));
        return rules;
    }
    write_atomic(path, py::str("*filter\nCOMMIT\n"));
    say(concat("[INFO] Nenhuma ", description.attr("lower")(), " encontrada"));
    return py::str("");
}

py::object read_and_clean(py::object filename) {
    py::object text = read_text(rules_file(filename));
    return text.attr("replace")("*filter\n", "").attr("replace")("COMMIT\n", "").attr("strip")();
}

py::object load_user_rules() {
    py::object path = utils().attr("userrules");
    if (!exists(path)) {
        say("[INFO] Arquivo user.rules não encontrado");
        return py::bool_(false);
    }
    py::object rules = read_text(path).attr("strip")();
    if (py::len(rules) == 0 || eq(rules, py::str("*filter\nCOMMIT"))) {
        say("[INFO] Nenhuma regra customizada");
        return py::bool_(false);
    }
    try {
        subprocess_run()(list_of("iptables-restore", "-n", path), "check"_a = true);
    } catch (py::error_already_set& e) {
        if (!is_process_error(e)) throw;
        say(concat("[ERRO] Falha ao carregar user.rules: ", describe(e)));
        return py::bool_(false);
    }
    say("[INFO] Regras customizadas carregadas");
    return py::bool_(true);
}

py::object save_ipsets() {
    py::object path = utils().attr("ipsetsets");
    try {
        // The previous file stays until a complete listing replaces it.
        py::object saved = subprocess_run()(list_of("ipset", "save"), "stdout"_a = pipe(), "check"_a = true);
        write_atomic(path, saved.attr("stdout"));
    } catch (py::error_already_set& e) {
        if (!is_process_error(e) && !e.matches(PyExc_OSError)) throw;
        say(concat("Erro ao salvar IPSets: ", describe(e)));
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_new_client() {
    py::object u = utils();
    if (!exists(u.attr("ipsetsets")) || !exists(u.attr("iptablerules"))) return py::bool_(true);
    if (!truthy(u.attr("checkIsBlankFile")(u.attr("ipsetsets")))) return py::bool_(false);
    return u.attr("checkIsBlankFile")(u.attr("iptablerules"));
}

// ---------------------------------------------------------------------------------------
// Peers into the ipset list file

py::dict accept_tcp(py::handle port) {
    py::dict entry;
    entry["dstport"] = port;
    entry["target"] = "ACCEPT";
    entry["protocol"] = "tcp";
    return entry;
}

py::object add_peers_rules() {
    py::object u = utils();
    py::object peers_text;
    try {
        peers_text = read_text(u.attr("peers"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        say(describe(e));
        return py::none();
    }
    py::object peers = json_loads(peers_text);
    if (py::len(peers) == 0) return py::none();

    py::object path = u.attr("ipsetlist");
    py::object document = py::dict();
    py::object text = read_text(path);
    try {
        document = json_loads(text);
    } catch (py::error_already_set& e) {
        if (!is_json_error(e)) throw;
        say(describe(e));
    }
    if (!truthy(document)) return py::none();

    const py::str peers_name("peers");
    py::list addresses;
    py::dict ports;
    for (py::handle peer : peers) {
        for (py::handle entry : document["list"]) {
            if (!eq(entry["name"], peers_name)) continue;
            py::object ips = peer["ips"];
            if (py::len(ips) > 0) {
                addresses.attr("extend")(ips);
            } else {
                addresses.append(peer["host"]);
            }
            bool add_port = true;
            for (py::handle port_entry : entry["ssh"]) {
                if (eq(port_entry["dstport"], peer["port"])) add_port = false;
            }
            if (add_port) ports[peer["port"]] = accept_tcp(peer["port"]);
        }
    }

    py::dict rebuilt;
    py::list entries;
    rebuilt["list"] = entries;
    for (py::handle entry : document["list"]) {
        if (eq(entry["name"], peers_name)) {
            entry["values"] = addresses;
            for (py::handle port_entry : ports.attr("values")()) entry["ssh"].attr("append")(port_entry);
        }
        entries.append(entry);
    }
    try {
        write_atomic(path, json_line(rebuilt));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        say(describe(e));
    }
    return py::none();
}

py::object write_file(py::object path) {
    try {
        // The peers file holds the peers' tokens.
        write_atomic(path, py::str("[ ]"), kSecretMode);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(describe(e));
    }
    return py::none();
}

py::object checkIsBlankFile(py::object file) { return py::bool_(py::len(read_bytes(file)) == 0); }

// ---------------------------------------------------------------------------------------
// Edges into the ipset list file

py::object get_edge_file_path(py::object mode) {
    py::object u = utils();
    return is_vod(mode) ? u.attr("edgesvod") : u.attr("edges");
}

py::object add_edge_rules(py::object mode) {
    py::object u = utils();
    py::object edges = json_loads(read_text(u.attr("get_edge_file_path")(mode)));
    py::object path = is_vod(mode) ? u.attr("vodjson") : u.attr("ipsetlist");
    if (py::len(edges) == 0) return py::none();

    py::object document = json_loads(read_text(path));
    const py::str edges_name("edges");
    for (py::handle edge : edges) {
        py::object host = edge["host"];
        subprocess_run()(list_of("ipset", "create", "edges", "hash:net", "-exist"));
        subprocess_run()(list_of("ipset", "add", "edges", host, "-exist"));
        bool found = false;
        for (py::handle entry : document["list"]) {
            if (!eq(entry["name"], edges_name)) continue;
            if (!entry["values"].contains(host)) entry["values"].attr("append")(host);
            found = true;
            break;
        }
        if (!found) {
            document["list"].attr("append")(new_set_entry(edges_name, host));
        }
    }
    write_atomic(path, json_indented(document));
    return py::none();
}

py::object addEdgesJson() {
    try {
        py::object path = utils().attr("edges");
        if (exists(path)) {
            say("edges.json encontrado.");
            return py::none();
        }
        write_atomic(path, py::str("[]"));
        say("Arquivo edges.json criado e conteúdo adicionado com sucesso.");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(concat("Ocorreu um erro: ", describe(e)));
    }
    return py::none();
}

// Compares the stored edges with the "edges" entries nested in each set entry and keeps
// nothing: it reads, reports read failures and leaves every file and set as it was.
py::object addEdgesRules(py::object mode) {
    py::object u = utils();
    try {
        py::object edges = json_loads(read_text(u.attr("get_edge_file_path")(mode)));
        if (!truthy(edges)) return py::none();
        py::object document = json_loads(read_text(u.attr("ipsetlist")));
        for (py::handle entry : document["list"]) {
            py::list hosts;
            py::dict ports;
            py::list nested;
            if (entry.contains("list")) {
                for (py::handle inner : entry["list"]) {
                    if (eq(inner.attr("get")("name"), py::str("edges"))) nested.append(inner);
                }
            }
            for (py::handle edge : edges) {
                bool known_host = false;
                bool known_port = false;
                for (py::handle inner : nested) {
                    known_host = known_host || inner["values"].contains(edge["host"]);
                    for (py::handle port_entry : inner["ssh"]) {
                        known_port = known_port || eq(port_entry["dstport"], edge["port"]);
                    }
                }
                if (!known_host) hosts.append(edge["host"]);
                if (!known_port) ports[edge["port"]] = accept_tcp(edge["port"]);
            }
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            say(concat("File not found: ", u.attr("ipsetlist")));
        } else if (is_exception(e)) {
            say(concat("An unexpected error occurred: ", describe(e)));
        } else {
            throw;
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Address checks, port probe and tokens

py::object is_valid_ipv4(py::object host) {
    py::module_ socket = import("socket");
    try {
        socket.attr("inet_pton")(socket.attr("AF_INET"), host);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_ip_address(py::object ip) {
    try {
        import("socket").attr("inet_aton")(ip);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_port(py::object ip, py::object port) {
    py::module_ socket = import("socket");
    py::object probe = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    py::object code;
    try {
        probe.attr("settimeout")(0.5);
        code = probe.attr("connect_ex")(py::make_tuple(py::str(ip), port));
    } catch (py::error_already_set&) {
        probe.attr("close")();
        throw;
    }
    probe.attr("close")();
    if (eq(code, py::int_(0))) return py::make_tuple(py::str(ip), port);
    return py::none();
}

py::object get_ip(py::object domain) {
    py::list addresses;
    if (eq(domain, py::str(""))) return addresses;
    py::module_ socket = import("socket");
    py::object results;
    try {
        results = socket.attr("getaddrinfo")(domain, py::none());
    } catch (py::error_already_set& e) {
        if (!matches(e, "socket", "gaierror")) throw;
        return addresses;
    }
    for (py::handle result : results) {
        if (eq(result[py::int_(0)], socket.attr("AF_INET"))) addresses.append(result[py::int_(4)][py::int_(0)]);
    }
    return addresses;
}

py::object token_generator(py::object n) {
    // A token is a peer's credential: every character comes from the system's CSPRNG.
    py::object choice = lookup("secrets", "choice");
    py::module_ string = import("string");
    py::object alphabet = string.attr("ascii_lowercase") + string.attr("ascii_uppercase") + string.attr("digits");
    py::list drawn;
    for (py::handle ignored : builtin("range")(n)) {
        (void)ignored;
        drawn.append(choice(alphabet));
    }
    return py::str("").attr("join")(drawn);
}

// ---------------------------------------------------------------------------------------
// SSHEncoder

py::object encoder_default(py::object self, py::object obj) {
    py::module_ records = import("fenx.models.pellidor");
    if (py::isinstance(obj, records.attr("SSH"))) {
        py::dict out;
        for (const char* name : {"dstport", "target", "protocol"}) out[name] = obj.attr(name);
        return out;
    }
    if (py::isinstance(obj, records.attr("ListModel"))) {
        py::dict out;
        for (const char* name : {"name", "type", "values", "ssh"}) out[name] = obj.attr(name);
        return out;
    }
    return lookup("json", "JSONEncoder").attr("default")(self, obj);
}

}  // namespace

PYBIND11_MODULE(morvane, m) {
    // The records Utils and the host work with are loaded with it.
    import("fenx.models.pellidor");
    import("fenx.models.junwick");

    const std::string base_path = "/usr/local/etc/fenx";
    ClassBuilder(m, "Utils")
        .attr("base_path", py::str(base_path))
        .attr("logpath", py::str("/var/log/fenx-net-firewall"))
        .attr("ipsetlist", py::str("/etc/fenx-net-firewall/ipset.json"))
        .attr("ipset_list_edges", py::str("/etc/fenx-net-firewall/ipset-edges.json"))
        .attr("ipsetdistribution", py::str("/etc/fenx-net-firewall/ipset-distribution.json"))
        .attr("peers", py::str("/usr/local/etc/zul/peers.json"))
        .attr("peersvod", py::str("/usr/local/etc/vod/peers.json"))
        .attr("edges", py::str("/usr/local/etc/zul/edges.json"))
        .attr("edgesvod", py::str("/usr/local/etc/vod/edges.json"))
        .attr("engine", py::str("/usr/local/etc/zul/engine.yml"))
        .attr("enginevod", py::str("/usr/local/etc/vod/engine.yml"))
        .attr("ipsetsets", py::str(base_path + "/ipset.sets"))
        .attr("userrules", py::str(base_path + "/user.rules"))
        .attr("defaultrules", py::str(base_path + "/default.rules"))
        .attr("iptablerules", py::str(base_path + "/iptables.rules"))
        .attr("firewallconf", py::str("/etc/fenx-net-firewall.yml"))
        .attr("iptablessave", py::str("/etc/fenx-net-firewall/scripts/iptables-save.sh"))
        .attr("iptablesload", py::str("/etc/fenx-net-firewall/scripts/iptables-load.sh"))
        .attr("vodjson", py::str("/etc/fenx-net-firewall/vod.json"))
        .attr("rs", py::int_(0))
        .def_static("get_config_path", &get_config_path, py::arg("mode"))
        .def_static("load_config", &load_config, py::arg("mode"))
        .def_static("is_valid_ipv4", &is_valid_ipv4, py::arg("host"))
        .def_static("load_vod", &load_vod, py::arg("mode"))
        .def_static("verify_and_list_ipset", &verify_and_list_ipset, py::arg("block"))
        .def_static("clear_rules_for_block", &clear_rules_for_block, py::arg("block"))
        .def_static("check_firewall_status", &check_firewall_status)
        .def_static("check_new_client", &check_new_client)
        .def_static("add_ip_to_ipset_json", &add_ip_to_ipset_json, py::arg("set_name"), py::arg("ip"),
                    py::arg("mode"))
        .def_static("add_peers_rules", &add_peers_rules)
        .def_static("add_edge_rules", &add_edge_rules, py::arg("mode"))
        .def_static("write_file", &write_file, py::arg("path"))
        .def_static("check_vod", &check_vod, py::arg("vodip"))
        .def_static("get_vod_ip", &get_vod_ip, py::arg("mode"))
        .def_static("policies_patterns", &policies_patterns)
        .def_static("checkmode", &checkmode)
        .def_static("checkIsBlankFile", &checkIsBlankFile, py::arg("file"))
        .def_static("addEdgesRules", &addEdgesRules, py::arg("mode"))
        .def_static("get_edge_file_path", &get_edge_file_path, py::arg("mode"))
        .def_static("check_port", &check_port, py::arg("ip"), py::arg("port"))
        .def_static("check_ip_address", &check_ip_address, py::arg("ip"))
        .def_static("get_ip", &get_ip, py::arg("domain"))
        .def_static("token_generator", &token_generator, py::arg("n"))
        .def_static("add_rule", &add_rule, py::arg("target"), py::arg("protocol"), py::arg("iin"), py::arg("src"),
                    py::arg("srcport"), py::arg("iout"), py::arg("dst"), py::arg("dstport"))
        .def_static("addEdgesJson", &addEdgesJson)
        .def_static("save_ipsets", &save_ipsets)
        .def_static("save_filtered_rules", &save_filtered_rules, py::arg("comment_type"), py::arg("filename"),
                    py::arg("description"))
        .def_static("read_and_clean", &read_and_clean, py::arg("filename"))
        .def_static("load_user_rules", &load_user_rules)
        .build();

    ClassBuilder(m, "SSHEncoder", bases(lookup("json", "JSONEncoder")))
        .def("default", &encoder_default, py::arg("obj"))
        .build();
}
