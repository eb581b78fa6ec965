// One ipset set to create.
#include "fenx/fenx.hpp"

// Registers a pydantic record of two text fields, neither of which is given a default.
PYBIND11_MODULE(zembrin, m) {
    using namespace fenx;
    py::object text = builtin("str");
    ClassBuilder(m, "CreateSet", bases(lookup("pydantic", "BaseModel")))
        .field("name", text)
        .field("typevar", text)
        .build();
}
