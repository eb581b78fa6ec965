// How the argument vector of an iptables rule names its source or destination.
#pragma once

#include "fenx/python.hpp"

namespace fenx {

// A value with a "." is an address or a network, matched with `address_option` ("-s" or
// "-d"); any other value names an ipset set, matched in `direction` ("src" or "dst").
inline void append_address_match(py::list& argv, py::handle value, const char* address_option,
                                 const char* direction) {
    if (value.contains(".")) {
        argv.append(address_option);
        argv.append(value);
    } else {
        for (py::handle word : list_of("-m", "set", "--match-set", value, direction)) argv.append(word);
    }
}

}  // namespace fenx
