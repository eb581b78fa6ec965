// RegularPeersController: the peering partners of every mode but "distribution", their
// records in the peers file, their addresses in set "peers" and one port rule per port.
#include "fenx/peers.hpp"

namespace {

using namespace fenx;

constexpr peers::PeerSet kPeers{"peers", " ao ipset."};

}  // namespace

PYBIND11_MODULE(sarquin, m) {
    import("fenx.utils");
    ClassBuilder(m, "RegularPeersController", bases(lookup("fenx.controllers.velmont", "BasePeersController")))
        .def("__init__", &peers::init, py::arg("mode"), py::arg("farnoth"))
        .def("get_peers", &peers::get_peers)
        .def("add_peer_method", &peers::add_peer_method, py::arg("aps"))
        .def(
            "addpeer",
            [](py::object self, py::object aps, py::object host) { return peers::addpeer(kPeers, self, aps, host); },
            py::arg("aps"), py::arg("host"))
        .def("delete_peer", &peers::delete_peer, py::arg("aps"), py::arg("farnoth"))
        .def(
            "ipset_delete_peers",
            [](py::object, py::object ips) { return peers::ipset_delete_peers(kPeers, ips); }, py::arg("ips"))
        .def("one_peer", &peers::one_peer, py::arg("token"))
        .build();
}
