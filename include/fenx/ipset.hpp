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

/// What a set takes as a member.
enum class Members {
    kSingleAddress,  // one IPv4 address, never a network: an edge's host
    kHosts,          // hash:ip: an address, or a network in prefix form standing for its addresses
    kNetworks,       // hash:net and the like: an address or a network in prefix form
};

/// The members a set of ipset type `type` (as the list files spell it, "hash:ip") takes:
/// the hash:ip family holds addresses, which a network in prefix form adds one by one;
/// every other type the files use holds networks.
inline Members members_of(py::handle type) {
    if (is_str(type) && truthy(type.attr("startswith")("hash:ip"))) return Members::kHosts;
    return Members::kNetworks;
}

/// The canonical text of `value` as a member of a set that takes `members`, or None when
/// ipset would refuse it or take it for something else. An address is dotted-quad IPv4,
/// four decimal octets without leading zeros ("1.2.3.4"): ipset reads "010.1.1.1" as octal,
/// "10.1" and "167772161" as other addresses and "10.0.0.1-10.0.0.5" as a range, none of
/// which the list files allow. A prefix length is a decimal number, "/32" standing for the
/// address itself; a netmask ("/255.0.0.0") and a prefix of 0 are refused, as ipset refuses
/// them.
/// - kSingleAddress: an address, never 0.0.0.0, never a prefix.
/// - kHosts: an address (never 0.0.0.0), or a network of /16 to /31 kept as written, host
///   bits and all: ipset adds each of its addresses. A wider one would overflow the set and
///   fail half-way, and one whose range holds 0.0.0.0 is refused too (ipset refuses
///   0.0.0.0/30 but takes 0.0.0.1/30, 0.0.0.0 and all).
/// - kNetworks: an address (0.0.0.0 included) or a network of /1 to /32 with its host bits
///   cleared ("10.0.0.5/24" is "10.0.0.0/24").
py::object member_text(py::handle value, Members members);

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

/// Whether the live set `set` holds `member` itself: the listing is compared line by line
/// (`ipset test` would also answer yes for an address that a network of the set covers). A
/// value that cannot be a member of a hash:net set, and a set that is not there, hold
/// nothing; a listing that fails otherwise counts as holding it, so that a removal whose
/// outcome is unknown is never taken for done.
bool holds(const Module& home, Word set, py::handle member);

}  // namespace fenx::ipset
