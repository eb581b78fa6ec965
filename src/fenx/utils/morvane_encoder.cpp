// SSHEncoder: the JSON encoder that writes the ipset list records (SSH, ListModel) as the
// port entries and set entries of an ipset list file.
#include "morvane_parts.hpp"

namespace fenx::morvane {

py::object encoder_default(py::object self, py::object obj) {
    if (py::isinstance(obj, home("SSH"))) {
        py::dict out;
        for (const char* name : {"dstport", "target", "protocol"}) out[name] = obj.attr(name);
        return out;
    }
    if (py::isinstance(obj, home("ListModel"))) {
        py::dict out;
        for (const char* name : {"name", "type", "values", "ssh"}) out[name] = obj.attr(name);
        return out;
    }
    return home("json").attr("JSONEncoder").attr("default")(self, obj);
}

}  // namespace fenx::morvane
