// DistributionPeersController: the regular peers controller with the peers' addresses in
// set "origin-peers", and the overwrite of set "central-peers" with the clients' current
// addresses.
#include "fenx/peers.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("fenx.controllers.distribution.dolvern");

constexpr peers::Kind kOriginPeers{kHome, "origin-peers", " ao ipset origin-peers."};

constexpr const char* kUpdateCentralPeersDoc =
    "Sobrescreve o ipset 'central-peers' com os IPs fornecidos.\n"
    "- Garante que o conjunto existe\n"
    "- Limpa entradas antigas\n"
    "- Adiciona cada IP fornecido\n"
    "Retorna dict com status e erros (se houver).";

py::list safe_append(py::object rules, py::object ip) {
    py::object record_type = Module("fenx.models.wistral")("AppendSet");
    try {
        rules.attr("appendSet")(record_type("name"_a = "central-peers", "ip"_a = ip));
        return py::list();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return list_of(e.value());
    }
}

// Refills the set in place (no second set swapped in): between the flush and the last
// add it holds only the addresses added so far.
py::dict update_central_peers(py::object self, py::object ips) {
    py::object factory = Module("fenx.controllers.ostrilane")("RulesController");
    py::dict result;
    if (!truthy(ips)) {
        result["status"] = "skipped";
        result["reason"] = "lista vazia";
        return result;
    }
    py::object rules = factory("mode"_a = self.attr("mode"));
    rules.attr("createSet")(kHome("CreateSet")("name"_a = "central-peers", "typevar"_a = "hash:net"));
    ipset::flush(kHome, "central-peers", {process::Output::kCaptured, false});
    py::list errors;
    for (py::handle ip : ips) {
        // An address the set refuses is not handed on: ipset would resolve a name itself.
        py::object member = ipset::member_text(ip, ipset::Members::kNetworks);
        if (member.is_none()) {
            errors.append(py::str("{}: Endereço inválido ignorado").format(ip));
            continue;
        }
        for (py::handle error : self.attr("_safe_append")(rules, member)) {
            errors.append(py::str("{}: {}").format(ip, error));
        }
    }
    if (py::len(errors) > 0) {
        result["status"] = "partial";
        result["errors"] = errors;
    } else {
        result["status"] = "success";
        result["added"] = py::len(ips);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(dolvern, m) {
    publish(m, {{"subprocess"},
                {"Utils", "fenx.utils"},
                {"RegularPeersController", "fenx.controllers.regular"},
                {"CreateSet", "fenx.models.zembrin"}});
    peers::publish_collaborators(m);
    ClassBuilder cls(m, "DistributionPeersController", bases(m.attr("RegularPeersController")));
    cls.def("__init__", &peers::init, py::arg("mode"), py::arg("farnoth"),
            "Makes the peers controller of the distribution mode, with the mode's firewall controller.");
    peers::define_changes(cls, kOriginPeers)
        .def("update_central_peers", firewall_lock::locked(&update_central_peers), py::arg("ips"),
             py::doc(kUpdateCentralPeersDoc))
        .def_static("_safe_append", &safe_append, py::arg("rules"), py::arg("ip"))
        .build();
}
