// The ipset vocabulary: what a set takes as a member, and the commands that make, fill, test,
// empty and take from a set.
//
// One check for every value that goes into a set or into a set entry of an ipset list file.
// A value ipset refuses must never reach a file: every later rebuild would read it back and
// fail, and a rebuild that fails at start-up leaves the appliance with whatever the boot left
// (open tables). So requests are refused with it, and stored or resolved values that fail it
// are skipped where they are read.
#pragma once

#include <initializer_list>

#include "fenx/module.hpp"
#include "fenx/process.hpp"
#include "fenx/python.hpp"

namespace fenx::ipset {

/// What the members of a set are.
enum class Members {
    kAddresses,  // hash:ip: one IPv4 address a member
    kNetworks,   // hash:net and the like: an IPv4 address or a network in prefix form
};

/// The members a set of ipset type `type` (as the list files spell it, "hash:ip") takes:
/// only the hash:ip family holds single addresses; every other type the files use takes
/// networks.
inline Members members_of(py::handle type) {
    if (is_str(type) && truthy(type.attr("startswith")("hash:ip"))) return Members::kAddresses;
    return Members::kNetworks;
}

/// The canonical text of `value` as a member of a set that takes `members`, or None when
/// ipset would refuse it (or take it for something else). An address is dotted-quad IPv4
/// ("1.2.3.4"; never 0.0.0.0, which a hash:ip set refuses); a network is an address with a
/// prefix length of 1 to 32 ("10.0.0.0/8", host bits cleared; "/32" is the address itself).
/// A netmask ("/255.0.0.0") or a prefix of 0 is refused: ipset refuses both.
inline py::object member_text(py::handle value, Members members) {
    if (!is_str(value)) return py::none();
    py::module_ ipaddress = import("ipaddress");
    py::str text = py::reinterpret_borrow<py::str>(value);
    py::object parts = text.attr("partition")("/");
    py::object address_text = parts[py::int_(0)];
    const bool has_prefix = truthy(parts[py::int_(1)]);
    py::object prefix_text = parts[py::int_(2)];
    if (has_prefix && members == Members::kAddresses) return py::none();
    py::object address;
    try {
        address = ipaddress.attr("IPv4Address")(address_text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
    if (!has_prefix) {
        if (members == Members::kAddresses && eq(address.attr("packed"), py::bytes("\0\0\0\0", 4))) {
            return py::none();
        }
        return py::str(address);
    }
    // Digits only: int() would also take " 8", "+8" or "٨".
    if (!truthy(prefix_text.attr("isascii")()) || !truthy(prefix_text.attr("isdigit")()) ||
        py::len(prefix_text) > 2) {
        return py::none();
    }
    py::int_ prefix(prefix_text);
    if (PyLong_AsLong(prefix.ptr()) < 1 || PyLong_AsLong(prefix.ptr()) > 32) return py::none();
    if (PyLong_AsLong(prefix.ptr()) == 32) return py::str(address);
    py::object network =
        ipaddress.attr("IPv4Network")(py::str("{}/{}").format(address, prefix), "strict"_a = false);
    return py::str(network);
}

/// The canonical text of a stored or resolved `value` as a member of a set that takes
/// `members`, or None after a line that names the value: the caller skips it and copies
/// it into no file and no set. The value is shown as repr() shows it, so that a stored
/// text can neither break the line nor pass for another value.
inline py::object kept_member(py::handle value, Members members) {
    py::object text = member_text(value, members);
    if (text.is_none()) say(py::str("[WARN] Endereço inválido ignorado: {!r}").format(value));
    return text;
}

/// One word of a command: a fixed text ("-exist", "hash:net") or a value of the caller's
/// (a set name, a member), taken as it is.
class Word {
public:
    // Implicit, so that a call writes its words as a list: {"-exist", type}.
    Word(const char* text) : value_(py::str(text)) {}
    Word(py::handle value) : value_(py::reinterpret_borrow<py::object>(value)) {}
    template <typename Policy>
    Word(const py::detail::accessor<Policy>& value) : value_(value) {}
    const py::object& value() const { return value_; }

private:
    py::object value_;
};

/// The words after the set's name, in the caller's own order: each caller's command line stays
/// the one its tests know, flags before the type or after it ({"-exist", "hash:net"} and
/// {"hash:net", "-exist"} are both in use).
using Words = std::initializer_list<Word>;

/// How a caller runs its ipset commands: where the output goes, and whether a refusal raises
/// subprocess's CalledProcessError or is the caller's to read from the result.
struct Manner {
    process::Output output;
    bool checked;
};

/// The two spellings of "add a member" in use: the long verb and the short flag.
enum class Add { kAdd, kAppend };

/// `ipset create SET <words>`: the type and flags as the caller spells them.
process::Completed create(const Module& home, Word set, Words words, Manner manner);

/// `ipset add SET MEMBER <words>` (or `ipset -A ...`).
process::Completed add(const Module& home, Add verb, Word set, Word member, Words words, Manner manner);

/// `ipset del SET MEMBER <words>`.
process::Completed remove(const Module& home, Word set, Word member, Words words, Manner manner);

/// `ipset test SET MEMBER`: ok() when the member is in the set.
process::Completed test(const Module& home, Word set, Word member, Manner manner);

/// `ipset flush SET`.
process::Completed flush(const Module& home, Word set, Manner manner);

}  // namespace fenx::ipset
