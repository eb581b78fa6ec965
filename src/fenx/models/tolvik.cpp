// One operator address, as the host's API receives it.
#include "fenx/fenx.hpp"

PYBIND11_MODULE(tolvik, m) {
    using namespace fenx;
    ClassBuilder(m, "AppendOperators", bases(lookup("pydantic", "BaseModel"))).field("ip", builtin("str")).build();
}
