// The ipset vocabulary's parts: the member check, which reads the value's own characters (it
// runs for every stored, resolved or requested value of every rebuild and store rewrite, so it
// builds no Python objects but its result), and one command line for each of create, add,
// delete, test and flush, with the words each caller has always given, run through the
// caller's module.
#include "fenx/ipset.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace fenx::ipset {

namespace {

// The longest member text: "255.255.255.255/32".
constexpr size_t kLongestMember = 18;

// The widest network a hash:ip set takes: ipset adds its addresses one by one, and a set
// created without a maxelem holds 65,536 of them, a /16.
constexpr long kWidestHosts = 16;

// The number that `text` writes in one to `digits` ASCII decimal digits, without a leading
// zero (ipset reads one as octal), or -1.
long decimal(std::string_view text, size_t digits) {
    if (text.empty() || text.size() > digits || (text.size() > 1 && text[0] == '0')) return -1;
    long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

// The address that `text` writes as four decimal octets of 0 to 255 joined by dots, or none.
std::optional<uint32_t> dotted_quad(std::string_view text) {
    uint32_t address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const size_t end = octet < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        const long number = decimal(text.substr(0, end), 3);
        if (number < 0 || number > 255) return std::nullopt;
        address = (address << 8) | static_cast<uint32_t>(number);
        text.remove_prefix(octet < 3 ? end + 1 : end);
    }
    return address;
}

// The exact text of `text`'s characters (a text subclass's value comes back as a plain text).
py::str plain(std::string_view text) { return py::str(text.data(), text.size()); }

// `network`/`prefix` in dotted-quad form.
py::str network_text(uint32_t network, long prefix) {
    char text[kLongestMember + 1];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%ld", network >> 24, network >> 16 & 0xff, network >> 8 & 0xff,
                  network & 0xff, prefix);
    return py::str(text);
}

// `ipset <verb> <words...>`, run as the caller asks, through its module's subprocess.
process::Completed command(const Module& home, const char* verb, std::initializer_list<const Words*> parts,
                           Manner manner) {
    process::Argv argv{"ipset", verb};
    for (const Words* part : parts) {
        for (const Word& word : *part) argv.add(word.value());
    }
    if (manner.checked) return process::check(home, argv, manner.output);
    return process::run(home, argv, manner.output);
}

}  // namespace

py::object member_text(py::handle value, Members members) {
    if (!is_str(value)) return py::none();
    // A member is ASCII: a text stored in wider characters holds some other character.
    PyObject* object = value.ptr();
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(object));
    if (PyUnicode_KIND(object) != PyUnicode_1BYTE_KIND || length > kLongestMember) return py::none();
    const std::string_view text(static_cast<const char*>(PyUnicode_DATA(object)), length);

    const size_t slash = text.find('/');
    const std::string_view address_text = text.substr(0, slash);
    const std::optional<uint32_t> address = dotted_quad(address_text);
    if (!address) return py::none();
    long prefix = 32;
    if (slash != std::string_view::npos) {
        if (members == Members::kSingleAddress) return py::none();
        prefix = decimal(text.substr(slash + 1), 2);
        if (prefix < 1 || prefix > 32) return py::none();
    }
    if (prefix == 32) {
        if (*address == 0 && members != Members::kNetworks) return py::none();
        return plain(address_text);
    }
    const uint32_t network = *address & (~uint32_t{0} << (32 - prefix));
    if (members == Members::kHosts) {
        if (prefix < kWidestHosts || network == 0) return py::none();
        return plain(text);
    }
    return network_text(network, prefix);
}

process::Completed create(const Module& home, Word set, Words words, Manner manner) {
    const Words head{set};
    return command(home, "create", {&head, &words}, manner);
}

process::Completed add(const Module& home, Add verb, Word set, Word member, Words words, Manner manner) {
    const Words head{set, member};
    return command(home, verb == Add::kAppend ? "-A" : "add", {&head, &words}, manner);
}

process::Completed remove(const Module& home, Word set, Word member, Words words, Manner manner) {
    const Words head{set, member};
    return command(home, "del", {&head, &words}, manner);
}

process::Completed test(const Module& home, Word set, Word member, Manner manner) {
    const Words head{set, member};
    return command(home, "test", {&head}, manner);
}

process::Completed flush(const Module& home, Word set, Manner manner) {
    const Words head{set};
    return command(home, "flush", {&head}, manner);
}

bool holds(const Module& home, Word set, py::handle member) {
    py::object canonical = member_text(member, Members::kNetworks);
    if (canonical.is_none()) return false;
    process::Completed names =
        process::run(home, process::Argv{"ipset", "list", "-n"}, process::Output::kCaptured);
    if (!names.ok()) return true;
    if (!contains(names.out_text().attr("split")(), set.value())) return false;
    process::Completed listing =
        process::run(home, process::Argv{"ipset", "list"}.add(set.value()), process::Output::kCaptured);
    if (!listing.ok()) return true;
    py::object parts = listing.out_text().attr("partition")("Members:");
    for (py::handle line : parts[py::int_(2)].attr("splitlines")()) {
        // A member with options ("10.1.0.1 timeout 30") is one line.
        py::list words = line.attr("split")();
        if (py::len(words) > 0 && eq(words[0], canonical)) return true;
    }
    return false;
}

}  // namespace fenx::ipset
