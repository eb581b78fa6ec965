// The sections of the Utils module, one source file each, and what they share. Private to
// the module: morvane.cpp registers the operations declared here, in the class's order.
//
// Every operation looks up the class at call time, so a path attribute reassigned by a
// test or by the host takes effect on the next call.
#pragma once

#include "fenx/fenx.hpp"

#include <utility>

namespace fenx::morvane {

// The module itself: its attributes are the collaborators of Utils, read when an operation
// runs (see fenx/module.hpp).
inline constexpr Module home{"fenx.utils.morvane"};

inline py::object utils() { return home("Utils"); }

inline bool is_json_error(py::error_already_set& e) { return e.matches(home("json").attr("JSONDecodeError")); }

// The port entry that admits a set's members to `port` over TCP, keys in the file's order.
inline py::dict accept_tcp(py::handle port) {
    py::dict entry;
    entry["dstport"] = port;
    entry["target"] = "ACCEPT";
    entry["protocol"] = "tcp";
    return entry;
}

// The pieces of a text between its "\n" characters: how the engine file and the tools'
// listings are read, where no other character ends a line.
inline py::list lines_of(py::handle text) { return text.attr("split")("\n"); }

/// Membership among many JSON values in one hash lookup, with the answer that comparing the
/// value with each of them would give (identity, then ==, as `in` on a list compares). Values
/// that cannot be hashed (lists, objects) are compared one by one, so a file of any shape
/// gets the same answer as from a scan.
class Known {
public:
    void add(py::handle value) {
        if (hashable(value)) {
            members_.add(value);
        } else {
            others_.append(value);
        }
    }

    bool has(py::handle value) const {
        if (hashable(value) && contains(members_, value)) return true;
        for (py::handle other : others_) {
            if (eq(other, value)) return true;
        }
        return false;
    }

private:
    static bool hashable(py::handle value) {
        if (PyObject_Hash(value.ptr()) != -1) return true;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }

    py::set members_;
    py::list others_;
};

/// The members of one named set entry of a parsed ipset list file: the first entry of its
/// "list" with that name, or a new one at the end of "list" when there is none. A member is
/// recorded once (whole-value comparison with those held), in the canonical text of what the
/// entry's set takes; a value the set refuses is reported and left out. Nothing else of the
/// file changes.
class EntryMembers {
public:
    // How an entry may look. add_ip_to_ipset_json refuses an entry that is no object, passes
    // over one without "name" and gives one without "values" its first member; add_edge_rules
    // reads both keys as they are, and a missing one raises KeyError.
    enum class Keys { kOptional, kRequired };

    // `path` names the file in errors. Nothing is read before the first add().
    EntryMembers(py::object document, py::object name, Keys keys, py::object path)
        : document_(std::move(document)), name_(std::move(name)), keys_(keys), path_(std::move(path)) {}

    // False when the entry's set refuses `value` (reported, nothing changed).
    bool add(py::handle value);

private:
    bool is_named(py::handle entry) const;

    py::object document_, name_;
    Keys keys_;
    py::object path_;
    py::object entry_ = py::none();   // the entry, once found or made
    py::object values_ = py::none();  // its "values", once read
    bool indexed_ = false;            // whether `known_` mirrors `values_` (a list)
    Known known_;
};

// Path table and ipset list file (morvane_config.cpp)
py::object get_config_path(py::object mode);
py::object load_config(py::object mode);
py::object add_ip_to_ipset_json(py::object set_name, py::object ip, py::object mode);

// Engine file, mode detection and firewall status (morvane_engine.cpp)
py::object checkmode();
py::object get_vod_ip(py::object mode);
py::object check_firewall_status();

// The VOD set and the vod step (morvane_vod.cpp)
py::object check_vod(py::object vodip);
py::object load_vod(py::object mode);

// Live set listing and emptying (morvane_sets.cpp)
py::object verify_and_list_ipset(py::object block);
py::object clear_rules_for_block(py::object block);

// Rule commands and default policies (morvane_rules.cpp)
py::object add_rule(py::object target, py::object protocol, py::object iin, py::object src, py::object srcport,
                    py::object iout, py::object dst, py::object dstport);
py::object policies_patterns();

// Rules files and saved sets (morvane_rules_files.cpp)
py::object save_filtered_rules(py::object comment_type, py::object filename, py::object description);
py::object read_and_clean(py::object filename);
py::object load_user_rules();
py::object save_ipsets();
py::object check_new_client();

// Peers into the ipset list file (morvane_peers.cpp)
py::object add_peers_rules();
py::object write_file(py::object path);
py::object checkIsBlankFile(py::object file);

// Edges into the ipset list file (morvane_edges.cpp)
py::object get_edge_file_path(py::object mode);
py::object add_edge_rules(py::object mode);
py::object addEdgesJson();
py::object addEdgesRules(py::object mode);

// Address checks, port probe and tokens (morvane_checks.cpp)
py::object is_valid_ipv4(py::object host);
py::object check_ip_address(py::object ip);
py::object check_port(py::object ip, py::object port);
py::object get_ip(py::object domain);
py::object token_generator(py::object n);

// SSHEncoder (morvane_encoder.cpp)
py::object encoder_default(py::object self, py::object obj);

}  // namespace fenx::morvane
