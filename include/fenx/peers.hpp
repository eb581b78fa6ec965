// The peering partners: the peers file, the peer set and the peer port rules. The regular
// and the distribution peers controllers share all of it (src/core/peers.cpp); they differ
// only in the module whose attributes (Utils, subprocess) they read and in the set that holds
// the peers' addresses and that their port rules admit.
#pragma once

#include "fenx/fenx.hpp"

namespace fenx::peers {

// A peers controller: its module, the set it keeps its addresses in, and the tail of the
// line it prints when an address does not go in.
struct Kind {
    Module home;
    const char* set;
    const char* add_failure;
};

/// Publishes on the peers controller's module `m` what the peers code reads there besides
/// subprocess and Utils: socket, ipaddress and the file modules.
void publish_collaborators(py::module_& m);

/// The constructor: the mode, and a firewall controller of that mode as `grennet`.
void init(py::object self, py::object mode, py::object farnoth);

/// The parsed peers file; a file that is no JSON is reported and reads as no peers.
py::object get_peers(const Kind& kind);

/// The stored peer of `token`, {} when there is none, or the error that reading raised.
py::object one_peer(const Kind& kind, py::object token);

/// The operations that change peers, which both peers controllers define in this order:
/// add_peer_method, addpeer, delete_peer, ipset_delete_peers; each holds the firewall lock.
ClassBuilder& define_changes(ClassBuilder& cls, const Kind& kind);

}  // namespace fenx::peers
