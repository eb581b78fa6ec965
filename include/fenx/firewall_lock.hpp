// The one lock of the live firewall and its stores.
//
// Every operation that changes a set, a rule, a policy or a store file holds it from its
// first read to its last command, so that two of them never interleave: a delete is never
// undone by an add that read the edges before it, two rebuilds never both clear and both
// commit, and a duplicate test still holds when its write comes.
//
// - Re-entrant on its thread: an operation that calls another takes it once; only the
//   outermost holder of a thread waits for it and takes the file lock.
// - Threads of one process meet on a threading.RLock, processes on an advisory flock of
//   its own file (as iptables serialises on its own lock file). The state is the
//   interpreter's, on fenx.utils.morvane._firewall_lock, since every extension module
//   links its own copy of a C++ static.
// - Both waits poll in slices (fenx/stopping.hpp), so that a thread being stopped leaves;
//   neither holds the interpreter lock while it waits.
// - Taken before any store lock, never the other way round; readers take no lock.
// The implementation is src/core/firewall_lock.cpp.
#pragma once

#include "fenx/python.hpp"
#include "fenx/stopping.hpp"

#include <functional>
#include <type_traits>
#include <utility>

namespace fenx::firewall_lock {

/// Where the processes meet; created private.
constexpr const char* kPath = "/run/fenx-net-firewall.lock";

/// The shared state, made once by morvane's initialisation: the lock file's path, the lock
/// of the process's threads, and per thread how deep it holds the lock and the open lock
/// file of its outermost hold.
py::object make_state();

namespace detail {
void run_locked(const std::function<void()>& body);
}  // namespace detail

/// Runs `body` holding the firewall lock and returns what it returns.
template <typename Body>
auto with_lock(Body&& body) -> decltype(body()) {
    return held_call(detail::run_locked, body);
}

namespace detail {

template <typename F, typename R, typename C, typename... A>
auto locked_call(F f, R (C::*)(A...) const) {
    return [f = std::move(f)](A... args) -> R { return with_lock([&]() -> R { return f(std::move(args)...); }); };
}

}  // namespace detail

/// An operation that runs under the firewall lock: `f` (a function or a lambda of fixed
/// parameters) wrapped with the same parameters and result, for a class builder's def.
template <typename R, typename... A>
auto locked(R (*f)(A...)) {
    return [f](A... args) -> R { return with_lock([&]() -> R { return f(std::move(args)...); }); };
}

template <typename F, typename = decltype(&std::decay_t<F>::operator())>
auto locked(F f) {
    return detail::locked_call(std::move(f), &std::decay_t<F>::operator());
}

}  // namespace fenx::firewall_lock
