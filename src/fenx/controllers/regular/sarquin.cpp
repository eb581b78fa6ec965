// RegularPeersController: the peering partners of every mode but "distribution", their
// records in the peers file, their addresses in set "peers" and one port rule per port.
#include "fenx/peers.hpp"

namespace {

using namespace fenx;

constexpr peers::Kind kPeers{Module("fenx.controllers.regular.sarquin"), "peers", " ao ipset."};

py::object get_peers(py::object) { return peers::get_peers(kPeers); }

py::object one_peer(py::object, py::object token) { return peers::one_peer(kPeers, token); }

}  // namespace

PYBIND11_MODULE(sarquin, m) {
    publish(m, {{"subprocess"}, {"Utils", "fenx.utils"}, {"BasePeersController", "fenx.controllers.velmont"}});
    peers::publish_collaborators(m);
    ClassBuilder cls(m, "RegularPeersController", bases(m.attr("BasePeersController")));
    cls.def("__init__", &peers::init, py::arg("mode"), py::arg("farnoth"),
            "Makes the peers controller of the mode, with the mode's firewall controller.")
        .def("get_peers", &get_peers,
             "Returns the records of the peers file; an empty list when it is not valid JSON.");
    peers::define_changes(cls, kPeers)
        .def("one_peer", &one_peer, py::arg("token"),
             "Returns the peer record with that token, {} when there is none.")
        .build();
}
