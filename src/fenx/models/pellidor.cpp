// The ipset list file as records: a port entry, a set entry, a whole file.
#include "fenx/fenx.hpp"

// Builds three pydantic record types from the inside out, because each outer type takes the class
// object just built as the element type of its list. Validating a whole file therefore checks
// every set entry and every port entry inside it as well.
PYBIND11_MODULE(pellidor, m) {
    using namespace fenx;
    py::object base = lookup("pydantic", "BaseModel");
    py::object typing = import("typing");
    py::object text = builtin("str");

    py::object ssh = ClassBuilder(m, "SSH", bases(base))
                         .field("dstport", builtin("int"))
                         .field("target", text)
                         .field("protocol", text)
                         .build();
    // Each element of ssh is checked as an SSH record, so that class must exist before this one.
    py::object list_model = ClassBuilder(m, "ListModel", bases(base))
                                .field("name", text)
                                .field("type", text)
                                .field("values", typing.attr("List")[text])
                                .field("ssh", typing.attr("List")[ssh])
                                .build();
    ClassBuilder(m, "Ipset", bases(base)).field("list", typing.attr("List")[list_model]).build();
}
