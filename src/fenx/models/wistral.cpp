// One address to append to a named set, handed to a rules controller's appendSet.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(wistral, m) {
    using namespace fenx;
    py::object text = builtin("str");
    ClassBuilder(m, "AppendSet", bases(lookup("pydantic", "BaseModel")))
        .field("name", text)
        .field("ip", text)
        .build();
}
