// Utils: the system's file locations, and the operations on files and firewall commands
// that every controller, the loader and the monitors build on. SSHEncoder writes the
// ipset list records as JSON.
//
// This file registers the two classes; the operations live beside it, one source file a
// section, declared in morvane_parts.hpp.
#include "morvane_parts.hpp"

#include <string>

using namespace fenx;
using namespace fenx::morvane;
using fenx::firewall_lock::locked;

PYBIND11_MODULE(morvane, m) {
    // The collaborators of Utils, read from here when an operation runs: patching
    // morvane.X fakes X for Utils alone. The records are loaded with the module, AddEdge
    // for the host although no operation uses it.
    for (const char* name : {"subprocess", "json", "os", "socket", "secrets", "string", "time"}) {
        m.attr(name) = import(name);
    }
    m.attr("SSH") = lookup("fenx.models.pellidor", "SSH");
    m.attr("ListModel") = lookup("fenx.models.pellidor", "ListModel");
    m.attr("AddEdge") = lookup("fenx.models.junwick", "AddEdge");

    // What every module of the system shares in this process: the firewall lock and the
    // exit signal of its threads (see fenx/firewall_lock.hpp and fenx/stopping.hpp).
    m.attr("_firewall_lock") = firewall_lock::make_state();
    m.attr("_exit") = stopping::make_state();

    // The operations that change a set, a rule, a policy or a file run under the firewall
    // lock; the readings and checks take none.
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
        .def_static("load_vod", locked(&load_vod), py::arg("mode"))
        .def_static("verify_and_list_ipset", &verify_and_list_ipset, py::arg("block"))
        .def_static("clear_rules_for_block", locked(&clear_rules_for_block), py::arg("block"))
        .def_static("check_firewall_status", &check_firewall_status)
        .def_static("check_new_client", &check_new_client)
        .def_static("add_ip_to_ipset_json", locked(&add_ip_to_ipset_json), py::arg("set_name"), py::arg("ip"),
                    py::arg("mode"))
        .def_static("add_peers_rules", locked(&add_peers_rules))
        .def_static("add_edge_rules", locked(&add_edge_rules), py::arg("mode"))
        .def_static("write_file", locked(&write_file), py::arg("path"))
        .def_static("check_vod", &check_vod, py::arg("vodip"))
        .def_static("get_vod_ip", &get_vod_ip, py::arg("mode"))
        .def_static("policies_patterns", locked(&policies_patterns))
        .def_static("checkmode", &checkmode)
        .def_static("checkIsBlankFile", &checkIsBlankFile, py::arg("file"))
        .def_static("addEdgesRules", locked(&addEdgesRules), py::arg("mode"))
        .def_static("get_edge_file_path", &get_edge_file_path, py::arg("mode"))
        .def_static("check_port", &check_port, py::arg("ip"), py::arg("port"))
        .def_static("check_ip_address", &check_ip_address, py::arg("ip"))
        .def_static("get_ip", &get_ip, py::arg("domain"))
        .def_static("token_generator", &token_generator, py::arg("n"))
        .def_static("add_rule", locked(&add_rule), py::arg("target"), py::arg("protocol"), py::arg("iin"),
                    py::arg("src"), py::arg("srcport"), py::arg("iout"), py::arg("dst"), py::arg("dstport"))
        .def_static("addEdgesJson", locked(&addEdgesJson))
        .def_static("save_ipsets", locked(&save_ipsets))
        .def_static("save_filtered_rules", locked(&save_filtered_rules), py::arg("comment_type"),
                    py::arg("filename"), py::arg("description"))
        .def_static("read_and_clean", &read_and_clean, py::arg("filename"))
        .def_static("load_user_rules", locked(&load_user_rules))
        .build();

    ClassBuilder(m, "SSHEncoder", bases(m.attr("json").attr("JSONEncoder")))
        .def("default", &encoder_default, py::arg("obj"))
        .build();
}
