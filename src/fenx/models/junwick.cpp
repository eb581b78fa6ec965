// What a client sends to add or change an edge server; also built from stored edges.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(junwick, m) {
    using namespace fenx;
    py::object text = builtin("str");
    py::object none = py::none();
    ClassBuilder(m, "AddEdge", bases(lookup("pydantic", "BaseModel")))
        .field("id", import("typing").attr("Optional")[text], none)
        .field("group", text, none)
        .field("description", text, none)
        .field("label", text, none)
        .field("host", text, none)
        .field("port", text, none)
        .field("name", text, none)
        .build();
}
