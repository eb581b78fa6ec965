// The ipset commands of the house: one command line for each of create, add, delete, test
// and flush, with the words each caller has always given, run through the caller's module.
#include "fenx/ipset.hpp"

namespace fenx::ipset {

namespace {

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

}  // namespace fenx::ipset
