// Utils: the system's file locations and the operations on files and firewall commands
// that every controller, the loader and the monitors build on.
#include "fenx/fenx.hpp"

namespace {

using namespace fenx;

py::object utils() { return lookup("fenx.utils.morvane", "Utils"); }

py::object get_config_path(py::object mode) {
    py::object u = utils();
    py::dict table;
    table["origin"] = u.attr("ipsetlist");
    table["edge"] = u.attr("ipset_list_edges");
    table["distribution"] = u.attr("ipsetdistribution");
    table["vod"] = u.attr("vodjson");
    return table.attr("get")(mode, u.attr("ipsetlist"));
}

}  // namespace

PYBIND11_MODULE(morvane, m) {
    std::string base_path = "/usr/local/etc/fenx";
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
        .build();
}
