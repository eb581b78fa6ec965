// What a client sends to add a peer; also built from every stored peer record.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(hastrel, m) {
    using namespace fenx;
    py::object text = builtin("str");
    py::object none = py::none();
    ClassBuilder(m, "AddPeer", bases(lookup("pydantic", "BaseModel")))
        .field("oid", text, none)
        .field("name", text, none)
        .field("ips", import("typing").attr("List")[text], none)
        .field("host", text, none)
        .field("port", text, none)
        .field("peering", text, none)
        .field("token", text, none)
        .field("networkProtocol", text, none)
        .build();
}
