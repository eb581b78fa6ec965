// The firewall controller every mode controller derives from, and the interfaces of the
// peers and rules controllers.
//
// The firewall work itself is FirewallUtils'; the files go through Utils. Both, and
// subprocess, are this module's attributes, read when an operation runs.
#include "fenx/controllers.hpp"
#include "fenx/fenx.hpp"
#include "fenx/restore.hpp"
#include "fenx/snapshot.hpp"

namespace {

using namespace fenx;
using firewall_lock::locked;

constexpr Module kHome("fenx.controllers.velmont");

// "127.0.0.1" and "null" stand for "no such server" in the engine file.
bool names_a_server(py::handle address) {
    return truthy(address) && !eq(address, py::str("127.0.0.1")) && !eq(address, py::str("null"));
}

// The template of the mode, as Utils reads it, once it is known that the rebuild can read
// all of it. Utils turns a file that does not parse into the empty template, which would
// rebuild the firewall without the file's rules (admin access included): such a file
// fails here, before anything is cleared, and so does content the rebuild would stumble
// over half-way.
// Members that ipset would refuse are left out of it with a line each (restore.hpp).
py::object checked_template(py::handle utils, py::handle mode_name) {
    py::object path = utils.attr("get_config_path")(mode_name);
    py::object config = restore::usable_template(path, utils.attr("load_config")(mode_name));
    if (exists(kHome, path)) {
        py::object content = read_json(kHome, path);
        if (!PyDict_Check(content.ptr()) || !contains(content, py::str("list"))) {
            raise(PyExc_ValueError, py::str("Estrutura inválida em {}").format(path));
        }
    }
    restore::check_template(config);
    return config;
}

// The mode's template, rebuilt from scratch: the steps stop at the first that fails, a
// clear that did not clear included.
void rebuild_from_template(py::handle config) {
    py::object fw = kHome("FirewallUtils");
    py::object cleared = fw.attr("clear")();
    if (!truthy(cleared))
        raise(PyExc_RuntimeError, py::str("O firewall não foi limpo: clear() retornou {}").format(cleared));
    fw.attr("load_ipsets")(config);
    fw.attr("apply_defaults")();
    fw.attr("apply_rules")(config);
    fw.attr("apply_policies")();
}

// The content of the file at `path`, None when there is none.
py::object content_of(py::handle path) {
    try {
        return read_bytes(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

// Puts back `content` (None: no file) at `path` when the file no longer holds it.
void put_back_file(py::handle path, py::handle content) {
    py::object now = content_of(path);
    if (eq(now, content)) return;
    if (content.is_none()) {
        kHome("os").attr("unlink")(path);
    } else {
        write_atomic(kHome, py::reinterpret_borrow<py::object>(path), py::reinterpret_borrow<py::object>(content));
    }
}

// What the appliance keeps of the template when its firewall was open and a rebuild fails:
// the template's sets, holding the members the rebuild gives them (and what they held),
// and its port rules.
snapshot::ClosedTable closed_template(py::handle config) {
    snapshot::ClosedTable closed;
    for (py::handle entry : config["list"]) {
        closed.add_set(entry["name"], entry["type"], restore::list_member(entry, "values"));
    }
    closed.rules = restore::template_port_rules(config);
    return closed;
}

// Checks the tools and the template, then runs `body` (the rebuild and what follows it);
// when `body` fails, the mode's ipset list file is put back, and the filter table and the
// sets as `before` takes them, or, when the filter table was open, it is closed with the
// template's port rules.
template <typename Body>
void rebuild(py::handle utils, py::handle mode_name, snapshot::Firewall& before, Body&& body) {
    snapshot::require_tools();
    py::object config = checked_template(utils, mode_name);
    py::object path = utils.attr("get_config_path")(mode_name);
    py::object file = content_of(path);
    before.take_rules();
    before.take_sets();
    snapshot::guarded(
        before,
        [&] {
            try {
                body(config);
            } catch (py::error_already_set&) {
                put_back_file(path, file);
                throw;
            }
        },
        [&] { return closed_template(config); });
}

// Records `address` in the set entry `set_name` of the mode's ipset list file and puts it
// into the live set of that name. The engine file's addresses are checked before: one the
// set refuses would make this rebuild fail after the file has it, and so every later one.
void add_address(py::handle utils, const char* set_name, py::handle address, py::handle mode_name) {
    utils.attr("add_ip_to_ipset_json")(set_name, address, mode_name);
    kHome("FirewallUtils").attr("create_ipset")(set_name, "hash:net", list_of(address));
}

// ---------------------------------------------------------------------------------------
// BaseController

py::object reset(py::object self) {
    py::object name = mode::pair(self.attr("mode")).first;
    py::object upper = name.attr("upper")();
    say(py::str("Reiniciando regras para modo {}...").format(upper));
    snapshot::Firewall before(kHome, {"filter"});
    try {
        rebuild(kHome("Utils"), name, before, [](py::handle config) { rebuild_from_template(config); });
    } catch (py::error_already_set& e) {
        snapshot::report_reset(before.ending(), e.value());
        throw;
    }
    say(py::str("Regras {} aplicadas com sucesso.").format(upper));
    return py::none();
}

// The texts of an Iptables record that go into a rule.
constexpr const char* kRuleFields[] = {"target", "protocol", "iin", "src", "srcport", "iout", "dst", "dstport"};

// The answer of a rule that did not go in.
py::object add_failure(py::handle reason) { return py::str("Erro ao adicionar regra: {}").format(reason); }

py::object add(py::object, py::object item) {
    for (const char* field : kRuleFields) {
        py::object refused = iptables::text_error(py::getattr(item, field, py::none()));
        if (!refused.is_none()) return add_failure(refused);
    }
    py::object result = kHome("FirewallUtils").attr("add_rule")(item, "is_user_rule"_a = true);
    auto [success, message] = unpack_pair(result);
    if (truthy(success)) return py::str("success");
    return add_failure(message);
}

constexpr const char* kCombinedRules = "/usr/local/etc/fenx/iptables.rules";

// The combined rules file: the default rules, then the user rules, in one filter frame.
py::str combined_rules(py::handle utils) {
    py::list pieces = list_of("*filter\n");
    for (const char* name : {"default.rules", "user.rules"}) {
        py::object rules = utils.attr("read_and_clean")(name);
        if (truthy(rules)) pieces.append(py::str("{}\n").format(rules));
    }
    pieces.append("COMMIT\n");
    return py::str("").attr("join")(pieces);
}

// Which file is at `path` now: every write of a rules file puts a new file in the old
// one's place, so a file that is still the same one (or still missing) was not written.
py::object file_identity(py::handle path) {
    try {
        py::object st = kHome("os").attr("stat")(path);
        return py::make_tuple(st.attr("st_dev"), st.attr("st_ino"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

struct RulesFile {
    const char* tag;
    const char* name;
    const char* description;
};

constexpr RulesFile kRulesFiles[] = {
    {iptables::kDefaultTag, "default.rules", "Regras default"},
    {iptables::kUserTag, "user.rules", "Regras customizadas"},
};

py::object save(py::object) {
    try {
        py::object utils = kHome("Utils");
        for (const RulesFile& file : kRulesFiles) {
            py::object path = py::str("{}/{}").format(utils.attr("base_path"), file.name);
            py::object before = file_identity(path);
            utils.attr("save_filtered_rules")(file.tag, file.name, file.description);
            // Without a listing there are no rules to save: the file keeps the old ones,
            // and saving has failed.
            if (eq(file_identity(path), before)) {
                raise(PyExc_RuntimeError,
                      py::str("{} não foi gravado: a listagem das regras falhou").format(file.name));
            }
        }
        // The combined file keeps its fixed place whatever the path table says; a reader
        // sees the previous one or the new one, never a torn one.
        write_atomic(kHome, py::str(kCombinedRules), combined_rules(utils));
        say("[INFO] Regras salvas com sucesso");
        if (truthy(utils.attr("save_ipsets")())) say("[INFO] IPSets salvos em ipset.sets");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(py::str("[ERRO] Falha ao salvar regras: {}").format(e.value()));
        return e.value();
    }
    return py::none();
}

py::object clear(py::object) { return kHome("FirewallUtils").attr("clear")(); }

py::object get_tables(py::object) { return controllers::filter_rows(kHome, controllers::Listing::kBlanks); }

py::object one(py::object self, py::object num) {
    py::object rows = self.attr("getTables")();
    if (eq(num, py::str(""))) return py::none();
    return controllers::row_numbered(rows, num);
}

// The line of a load that failed, by the kind of its error (other, process error) and by
// what became of the firewall (snapshot::Ending: as it was, closed, left open).
constexpr const char* kLoadFailures[2][3] = {
    {"[ERRO] Erro inesperado: {}",
     "[ERRO] Erro inesperado: {}; o firewall ficou fechado (INPUT e FORWARD em DROP)",
     "[ERRO] Erro inesperado: {}; as políticas INPUT e FORWARD não puderam ser fechadas"},
    {"[ERRO] Falha ao carregar: {}",
     "[ERRO] Falha ao carregar: {}; o firewall ficou fechado (INPUT e FORWARD em DROP)",
     "[ERRO] Falha ao carregar: {}; as políticas INPUT e FORWARD não puderam ser fechadas"},
};

// A load that could not take the firewall lock closes an open firewall all the same (a boot
// must not stay open because the lock could not be had), without the lock, with the
// template's port rules; not when its thread is stopping (interpreter exit), and not a
// firewall whose rules cannot be read, which may be in service.
void close_unlocked(py::handle mode_name, snapshot::Firewall& live) {
    if (stopping::requested()) return;
    py::object utils = kHome("Utils");
    try {
        live.take_rules();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return;
    }
    if (live.open()) live.close_instead([&] { return closed_template(checked_template(utils, mode_name)); });
}

// The load itself, under the lock: the template rebuilt, then the vod and origin addresses
// and the user rules; `before` takes the firewall as the rebuild found it.
void load_template(py::handle name, py::handle origin, snapshot::Firewall& before) {
    say(py::str("[INFO] Carregando template {}...").format(name));
    py::object utils = kHome("Utils");
    rebuild(utils, name, before, [&](py::handle config) {
        rebuild_from_template(config);
        say(py::str("[INFO] Regras padrão para {} aplicadas").format(name));
        py::object vod = utils.attr("get_vod_ip")(name);
        if (names_a_server(vod)) {
            py::object member = ipset::kept_member(vod, ipset::Members::kNetworks);
            if (!member.is_none() && !truthy(utils.attr("check_vod")(member))) {
                add_address(utils, "vod", member, name);
                say(py::str("[INFO] VOD adicionada: {}").format(member));
            }
        }
        if (names_a_server(origin)) {
            py::object member = ipset::kept_member(origin, ipset::Members::kNetworks);
            if (!member.is_none()) {
                add_address(utils, "origin", member, name);
                say(py::str("[INFO] Origin adicionada: {}").format(member));
            }
        }
        utils.attr("load_user_rules")();
        say("[SUCCESS] Regras carregadas com sucesso.");
    });
}

// The lock is taken inside the error handling, so that a lock that cannot be had is
// reported as any other failure, and a boot does not stay open for it.
py::object load(py::object self) {
    auto [name, origin] = mode::pair(self.attr("mode"));
    snapshot::Firewall before(kHome, {"filter"});
    // Set once the lock is held: an error before it is the lock's.
    bool lock_held = false;
    try {
        firewall_lock::with_lock([&] {
            lock_held = true;
            load_template(name, origin, before);
        });
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        if (!lock_held) close_unlocked(name, before);
        const int kind = process::is_process_error(kHome, e) ? 1 : 0;
        say(py::str(kLoadFailures[kind][static_cast<int>(before.ending())]).format(e.value()));
        return e.value();
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// The interfaces. An abstract operation's own body accepts its arguments and does nothing.

py::object nothing_of_two(py::object, py::object, py::object) { return py::none(); }

void init_rules(py::object self, py::object mode) { py::setattr(self, "mode", mode); }

}  // namespace

PYBIND11_MODULE(velmont, m) {
    publish(m, {{"ABC", "abc"},
                {"abstractmethod", "abc"},
                {"subprocess"},
                {"re"},
                {"os"},
                {"Iptables", "fenx.models.nerrowd"},
                {"FirewallUtils", "fenx.utils"},
                {"Utils", "fenx.utils"}});
    publish_file_modules(m);

    py::tuple abc = bases(m.attr("ABC"));

    ClassBuilder(m, "BaseController", abc)
        .def("__init__", &controllers::keep_mode_and_loader, py::arg("mode"), py::arg("farnoth"))
        .def("reset", locked(&reset))
        .def("add", locked(&add), py::arg("item"), py::doc("Adiciona regra customizada (apenas na memória)."))
        .def("save", locked(&save),
             py::doc("Salva regras separadas (default.rules e user.rules)\n"
                     "e concatena tudo em iptables.rules para retrocompatibilidade."))
        .def("clear", locked(&clear))
        .def("getTables", &get_tables)
        .def("one", &one, py::arg("num"))
        .def("load", &load, py::doc("Carrega regras SEMPRE a partir do template atual + customizações."))
        .build();

    ClassBuilder(m, "BasePeersController", abc)
        .def("__init__", &controllers::keep_mode_and_loader, py::arg("mode"), py::arg("farnoth"))
        .def_abstract("get_peers", &controllers::nothing)
        .def_abstract("add_peer_method", &controllers::nothing_with, py::arg("aps"))
        .def_abstract("delete_peer", &nothing_of_two, py::arg("aps"), py::arg("farnoth"))
        .def_abstract("one_peer", &controllers::nothing_with, py::arg("token"))
        .build();

    ClassBuilder rules(m, "BaseRulesController", abc);
    rules.def("__init__", &init_rules, py::arg("mode"));
    for (const controllers::RulesOperation& operation : controllers::kRulesOperations) {
        if (operation.argument == nullptr) {
            rules.def_abstract(operation.name, &controllers::nothing);
        } else {
            rules.def_abstract(operation.name, &controllers::nothing_with, py::arg(operation.argument));
        }
    }
    rules.build();
}
