// The firewall controller every mode controller derives from, and the interfaces of the
// peers and rules controllers.
//
// The firewall work itself is FirewallUtils'; the files go through Utils. Both are module
// names read when an operation runs, as a Python module's globals would be.
#include "fenx/controllers.hpp"
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

py::object global(const char* name) { return lookup("fenx.controllers.velmont", name); }

py::object firewall_utils() { return global("FirewallUtils"); }

py::object utils() { return global("Utils"); }

// "127.0.0.1" and "null" stand for "no such server" in the engine file.
bool is_placeholder(py::handle address) {
    return eq(address, py::str("127.0.0.1")) || eq(address, py::str("null"));
}

// The mode's template, rebuilt from scratch: the steps stop at the first that fails.
void rebuild_from_template(py::handle mode_name) {
    py::object config = utils().attr("load_config")(mode_name);
    py::object fw = firewall_utils();
    fw.attr("clear")();
    fw.attr("load_ipsets")(config);
    fw.attr("apply_defaults")();
    fw.attr("apply_rules")(config);
    fw.attr("apply_policies")();
}

// Records `address` in the set entry `set_name` of the mode's ipset list file and puts it
// into the live set of that name.
void add_address(const char* set_name, py::handle address, py::handle mode_name) {
    utils().attr("add_ip_to_ipset_json")(set_name, address, mode_name);
    firewall_utils().attr("create_ipset")(set_name, "hash:net", list_of(address));
}

// ---------------------------------------------------------------------------------------
// BaseController

void init(py::object self, py::object mode, py::object farnoth) {
    py::setattr(self, "mode", mode);
    py::setattr(self, "farnoth", farnoth);
}

py::object reset(py::object self) {
    py::object name = unpack_pair(self.attr("mode")).first;
    say(concat("Reiniciando regras para modo ", name.attr("upper")(), "..."));
    rebuild_from_template(name);
    say(concat("Regras ", name.attr("upper")(), " aplicadas com sucesso."));
    return py::none();
}

py::object add(py::object, py::object item) {
    py::object result = firewall_utils().attr("add_rule")(item, "is_user_rule"_a = true);
    auto [success, message] = unpack_pair(result);
    if (truthy(success)) return py::str("success");
    return concat("Erro ao adicionar regra: ", message);
}

constexpr const char* kCombinedRules = "/usr/local/etc/fenx/iptables.rules";

// The combined rules file: the default rules, then the user rules, in one filter frame.
py::str combined_rules() {
    py::list pieces = list_of("*filter\n");
    for (const char* name : {"default.rules", "user.rules"}) {
        py::object rules = utils().attr("read_and_clean")(name);
        if (truthy(rules)) pieces.append(concat(rules, "\n"));
    }
    pieces.append("COMMIT\n");
    return py::str("").attr("join")(pieces);
}

py::object save(py::object) {
    try {
        py::object u = utils();
        u.attr("save_filtered_rules")("fenx-default", "default.rules", "Regras default");
        u.attr("save_filtered_rules")("fenx-user", "user.rules", "Regras customizadas");
        // The combined file keeps its fixed place whatever the path table says; a reader
        // sees the previous one or the new one, never a torn one.
        write_atomic(py::str(kCombinedRules), combined_rules());
        say("[INFO] Regras salvas com sucesso");
        if (truthy(u.attr("save_ipsets")())) say("[INFO] IPSets salvos em ipset.sets");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        say(concat("[ERRO] Falha ao salvar regras: ", describe(e)));
        return e.value();
    }
    return py::none();
}

py::object clear(py::object) { return firewall_utils().attr("clear")(); }

py::object get_tables(py::object) {
    return controllers::table_rows(controllers::filter_listing(), controllers::Listing::kBlanks);
}

py::object one(py::object self, py::object num) {
    py::object rows = self.attr("getTables")();
    if (eq(num, py::str(""))) return py::none();
    for (py::handle row : rows) {
        if (eq(row["num"], num)) return py::reinterpret_borrow<py::object>(row);
    }
    return py::none();
}

py::object load(py::object self) {
    auto [name, origin] = unpack_pair(self.attr("mode"));
    try {
        say(concat("[INFO] Carregando template ", name, "..."));
        rebuild_from_template(name);
        say(concat("[INFO] Regras padrão para ", name, " aplicadas"));
        py::object vod = utils().attr("get_vod_ip")(name);
        if (truthy(vod) && !is_placeholder(vod) && !truthy(utils().attr("check_vod")(vod))) {
            add_address("vod", vod, name);
            say(concat("[INFO] VOD adicionada: ", vod));
        }
        if (truthy(origin) && !is_placeholder(origin)) {
            add_address("origin", origin, name);
            say(concat("[INFO] Origin adicionada: ", origin));
        }
        utils().attr("load_user_rules")();
        say("[SUCCESS] Regras carregadas com sucesso.");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        const char* what = matches(e, "subprocess", "CalledProcessError") ? "[ERRO] Falha ao carregar: "
                                                                          : "[ERRO] Erro inesperado: ";
        say(concat(what, describe(e)));
        return e.value();
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// The interfaces. An abstract operation's own body accepts its arguments and does nothing.

py::object nothing(py::object) { return py::none(); }
py::object nothing_of(py::object, py::object) { return py::none(); }
py::object nothing_of_two(py::object, py::object, py::object) { return py::none(); }

void init_peers(py::object self, py::object mode, py::object farnoth) { init(self, mode, farnoth); }

void init_rules(py::object self, py::object mode) { py::setattr(self, "mode", mode); }

}  // namespace

PYBIND11_MODULE(velmont, m) {
    m.attr("ABC") = lookup("abc", "ABC");
    m.attr("abstractmethod") = lookup("abc", "abstractmethod");
    m.attr("subprocess") = import("subprocess");
    m.attr("re") = import("re");
    m.attr("os") = import("os");
    m.attr("Iptables") = lookup("fenx.models.nerrowd", "Iptables");
    m.attr("FirewallUtils") = lookup("fenx.utils", "FirewallUtils");
    m.attr("Utils") = lookup("fenx.utils", "Utils");

    py::tuple abc = bases(m.attr("ABC"));

    ClassBuilder(m, "BaseController", abc)
        .def("__init__", &init, py::arg("mode"), py::arg("farnoth"))
        .def("reset", &reset)
        .def("add", &add, py::arg("item"), py::doc("Adiciona regra customizada (apenas na memória)."))
        .def("save", &save,
             py::doc("Salva regras separadas (default.rules e user.rules)\n"
                     "e concatena tudo em iptables.rules para retrocompatibilidade."))
        .def("clear", &clear)
        .def("getTables", &get_tables)
        .def("one", &one, py::arg("num"))
        .def("load", &load, py::doc("Carrega regras SEMPRE a partir do template atual + customizações."))
        .build();

    ClassBuilder(m, "BasePeersController", abc)
        .def("__init__", &init_peers, py::arg("mode"), py::arg("farnoth"))
        .def_abstract("get_peers", &nothing)
        .def_abstract("add_peer_method", &nothing_of, py::arg("aps"))
        .def_abstract("delete_peer", &nothing_of_two, py::arg("aps"), py::arg("farnoth"))
        .def_abstract("one_peer", &nothing_of, py::arg("token"))
        .build();

    ClassBuilder(m, "BaseRulesController", abc)
        .def("__init__", &init_rules, py::arg("mode"))
        .def_abstract("createSet", &nothing_of, py::arg("item"))
        .def_abstract("removeByLine", &nothing_of, py::arg("num"))
        .def_abstract("acceptInterface", &nothing_of, py::arg("interface"))
        .def_abstract("changeStatus", &nothing)
        .def_abstract("getStatus", &nothing)
        .def_abstract("appendSet", &nothing_of, py::arg("item"))
        .def_abstract("add_ip", &nothing_of, py::arg("item"))
        .def_abstract("remove_ip", &nothing_of, py::arg("item"))
        .def_abstract("add_list", &nothing_of, py::arg("item"))
        .def_abstract("remove_list", &nothing_of, py::arg("item"))
        .def_abstract("add_ip_to_operators", &nothing_of, py::arg("item"))
        .build();
}
