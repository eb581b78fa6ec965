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

// Builds the Python module: it publishes the collaborators, stores the process-wide lock and exit
// states, and then binds functions defined in the neighbouring sources to two classes. The order
// matters, since SSHEncoder takes its base class from the `json` name published at the start.
// Utils is never instantiated by the operations; they fetch the class when they run, read paths
// from its attributes and reach several sibling operations through it, as load_config does with
// get_config_path. Replacing an attribute or a static method on the class therefore affects the
// next such call. The files on disk and the `rs` counter carry state from one call to the next.
PYBIND11_MODULE(morvane, m) {
    // The collaborators of Utils, read from here when an operation runs: patching
    // morvane.X fakes X for Utils alone. The records are loaded with the module, AddEdge
    // for the host although no operation uses it.
    publish(m, {{"subprocess"},
                {"json"},
                {"os"},
                {"socket"},
                {"secrets"},
                {"string"},
                {"time"},
                {"SSH", "fenx.models.pellidor"},
                {"ListModel", "fenx.models.pellidor"},
                {"AddEdge", "fenx.models.junwick"}});
    // The file helpers are handed this module as `home`, as in read_json(home, path) and
    // write_atomic(home, path, text), so their names belong here before an operation can run. A
    // name missing from the module shows up only when the operation that needs it gets there:
    // checkmode, for example, asks for `time` only once it has found neither engine file.
    publish_file_modules(m);

    // What every module of the system shares in this process: the firewall lock and the
    // exit signal of its threads (see fenx/firewall_lock.hpp and fenx/stopping.hpp), hooked
    // into interpreter exit and fork from the package's first import on.
    m.attr("_firewall_lock") = firewall_lock::make_state();
    // checkmode asks for the exit signal before each rescan. Once an exit is requested it skips
    // the 5 second sleep and the call to itself, and goes straight to its last message and the
    // pair ("", ""), so a thread waiting for an engine file ends after at most the sleep it is
    // already in.
    m.attr("_exit") = stopping::make_state();
    stopping::install();
    firewall_lock::install();

    // The operations that change a set, a rule, a policy or a file run under the firewall
    // lock; the readings and checks take none.
    const std::string base_path = "/usr/local/etc/fenx";
    // The four paths under base_path are joined here, once: ipsetsets becomes
    // "/usr/local/etc/fenx/ipset.sets", and assigning Utils.base_path later does not move it. `rs`
    // counts checkmode's rescans across calls: from 0 it allows ten waits of 5 seconds, about 50
    // seconds, before checkmode gives up. Wrapping checkmode in locked() would hold the firewall
    // lock through those sleeps. An operation such as add_ip_to_ipset_json needs the lock because
    // it reads a whole file, changes it and writes it back; two running at once could each start
    // from the same text, and the later write would drop the other's address.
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
        .def_static("get_config_path", &get_config_path, py::arg("mode"),
                    "Returns the path of the ipset list file of a mode name.")
        .def_static("load_config", &load_config, py::arg("mode"),
                    "Reads the ipset list file of a mode name; {\"list\": []} when it is missing or malformed.")
        .def_static("is_valid_ipv4", &is_valid_ipv4, py::arg("host"),
                    "Tells whether the text is a plain IPv4 address.")
        .def_static("load_vod", locked(&load_vod), py::arg("mode"),
                    "Runs the vod step: refills the set \"vod\" from the engine file and brings the peers into "
                    "the ipset list file.")
        .def_static("verify_and_list_ipset", &verify_and_list_ipset, py::arg("block"),
                    "Returns the listing of a live set, or None when the set does not exist or cannot be listed.")
        .def_static("clear_rules_for_block", locked(&clear_rules_for_block), py::arg("block"),
                    "Deletes every member of a live set, one by one, leaving the set in place.")
        .def_static("check_firewall_status", &check_firewall_status,
                    "Tells whether the firewall status file says \"on\".")
        .def_static(
            "check_new_client", &check_new_client,
            "Tells whether the node has no saved state: a saved-sets or rules file missing, or both empty.")
        .def_static(
            "add_ip_to_ipset_json", locked(&add_ip_to_ipset_json), py::arg("set_name"), py::arg("ip"),
            py::arg("mode"),
            "Records an address in a set entry of a mode name's ipset list file, adding the entry when missing.")
        .def_static("add_peers_rules", locked(&add_peers_rules),
                    "Copies the peers file's addresses into the \"peers\" entry of the ipset list file.")
        .def_static("add_edge_rules", locked(&add_edge_rules), py::arg("mode"),
                    "Puts every stored edge into the set \"edges\" and into the \"edges\" entry of the mode's "
                    "ipset list file.")
        .def_static("write_file", locked(&write_file), py::arg("path"),
                    "Writes an empty peers list (\"[ ]\") at the path, reporting any error.")
        .def_static("check_vod", &check_vod, py::arg("vodip"),
                    "Tells whether the address is a member of the live set \"vod\".")
        .def_static("get_vod_ip", &get_vod_ip, py::arg("mode"),
                    "Returns the vod address of a mode name's engine file, \"\" when there is none.")
        .def_static("policies_patterns", locked(&policies_patterns),
                    "Applies the default policies and the rules that drop malformed TCP packets.")
        .def_static("checkmode", &checkmode,
                    "Returns the mode pair (mode name, origin address) read from the engine file, waiting while "
                    "it is missing.")
        .def_static("checkIsBlankFile", &checkIsBlankFile, py::arg("file"),
                    "Tells whether the file at the path is empty.")
        .def_static(
            "addEdgesRules", locked(&addEdgesRules), py::arg("mode"),
            "Compares the stored edges with the ipset list file's nested \"edges\" entries; changes nothing.")
        .def_static("get_edge_file_path", &get_edge_file_path, py::arg("mode"),
                    "Returns the path of the edges file of the mode.")
        .def_static(
            "check_port", &check_port, py::arg("ip"), py::arg("port"),
            "Tries a TCP connection to the address and port; returns (address, port) when it opens, else None.")
        .def_static("check_ip_address", &check_ip_address, py::arg("ip"),
                    "Tells whether the text is a valid IP address.")
        .def_static("get_ip", &get_ip, py::arg("domain"), "Returns the addresses that the host name resolves to.")
        .def_static("token_generator", &token_generator, py::arg("n"),
                    "Returns a new random token of n letters and digits.")
        .def_static("add_rule", locked(&add_rule), py::arg("target"), py::arg("protocol"), py::arg("iin"),
                    py::arg("src"), py::arg("srcport"), py::arg("iout"), py::arg("dst"), py::arg("dstport"),
                    "Appends one rule to chain INPUT and returns the tool's error output.")
        .def_static("addEdgesJson", locked(&addEdgesJson), "Creates an empty edges file when there is none.")
        .def_static("save_ipsets", locked(&save_ipsets),
                    "Saves every live set into the saved-sets file; tells whether it worked.")
        .def_static("save_filtered_rules", locked(&save_filtered_rules), py::arg("comment_type"),
                    py::arg("filename"), py::arg("description"),
                    "Writes the live rules carrying the comment tag into a rules file and returns them.")
        .def_static("read_and_clean", &read_and_clean, py::arg("filename"),
                    "Returns the rule lines of a rules file without its frame.")
        .def_static("load_user_rules", locked(&load_user_rules),
                    "Loads the saved user rules into the live firewall; tells whether it did.")
        .build();

    // The base class is fixed at this point, so patching morvane.json afterwards does not change
    // what SSHEncoder inherits, although the fallback in encoder_default still looks JSONEncoder
    // up at call time. The json library calls `default` only for objects it cannot write itself,
    // and encodes whatever comes back in the same way. A ListModel whose `ssh` list holds two SSH
    // records thus takes three calls: one returns the dict of name, type, values and ssh, then one
    // for each record returns dstport, target and protocol. Any other unknown object reaches the
    // base method, which raises TypeError. Field order in the output follows the name lists in
    // encoder_default, unless the caller asks for sorted keys.
    ClassBuilder(m, "SSHEncoder", bases(m.attr("json").attr("JSONEncoder")))
        .def("default", &encoder_default, py::arg("obj"),
             "Writes a port entry or a set entry record as the JSON object of its fields.")
        .build();
}
