// One rule for chain INPUT of the filter table, in the order of Utils.add_rule's parameters.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(nerrowd, m) {
    using namespace fenx;
    py::object text = builtin("str");
    ClassBuilder(m, "Iptables", bases(lookup("pydantic", "BaseModel")))
        .field("target", text)
        .field("protocol", text)
        .field("iin", text)
        .field("src", text)
        .field("srcport", text)
        .field("iout", text)
        .field("dst", text)
        .field("dstport", text)
        .build();
}
