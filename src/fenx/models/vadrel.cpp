// Addresses to append to a named set, as the host's API receives them.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(vadrel, m) {
    using namespace fenx;
    py::object text = builtin("str");
    ClassBuilder(m, "AppendIp", bases(lookup("pydantic", "BaseModel")))
        .field("name", text)
        .field("ips", import("typing").attr("List")[text])
        .build();
}
