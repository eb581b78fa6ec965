// What the firewall controllers share (src/core/controllers.cpp): the parser of the filter
// table listing, the lookup of a rule by number, the restore of rule lines and the
// operations of the rules controller interface.
#pragma once

#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx::controllers {

// The two readings of `iptables -nvL --line-numbers`. The base controller's is strict
// about layout: lines end at "\n", columns are split at blanks and a port field is any
// field holding "dpt:" or "spt:". The distribution controller's accepts every line
// boundary and every whitespace run, and takes a port only from a field that starts so.
enum class Listing { kBlanks, kAnyWhitespace };

/// The filter table as the listing tool prints it, one row of fifteen text values per rule
/// line, through `home`'s subprocess and re; a failing tool raises the process error.
py::list filter_rows(const Module& home, Listing listing);

/// The first row whose "num" is `num`, or None.
py::object row_numbered(py::handle rows, py::handle num);

/// The constructor of the firewall controllers of the regular modes and of the peers
/// interface: the mode value, then the loader.
void keep_mode_and_loader(py::object self, py::object mode, py::object farnoth);

/// Hands rule lines, joined by "\n", to iptables-restore through a private temporary file
/// that is gone when the call ends, with `home`'s tempfile and subprocess. The tool's
/// verdict is not examined.
py::object load_iptables_rules(const Module& home, py::handle rules);

// The operations of the rules controller interface, in declaration order, each with the
// name of its one argument (nullptr: none).
struct RulesOperation {
    const char* name;
    const char* argument;
};

inline constexpr RulesOperation kRulesOperations[] = {
    {"createSet", "item"},     {"removeByLine", "num"},         {"acceptInterface", "interface"},
    {"changeStatus", nullptr}, {"getStatus", nullptr},          {"appendSet", "item"},
    {"add_ip", "item"},        {"remove_ip", "item"},           {"add_list", "item"},
    {"remove_list", "item"},   {"add_ip_to_operators", "item"},
};

// The body of an operation that does nothing, with no argument or with one.
inline py::object nothing(py::object) { return py::none(); }
inline py::object nothing_with(py::object, py::object) { return py::none(); }

}  // namespace fenx::controllers
