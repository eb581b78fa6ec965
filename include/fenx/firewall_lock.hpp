// The one lock of the live firewall and its stores.
//
// Every operation that changes a set, a rule, a policy or a store file holds it from its first
// read to its last command, so that two of them never interleave: a delete is never undone by
// an add that read the edges before it, two rebuilds never both clear and both commit, and a
// duplicate test still holds when its write comes. Threads and processes meet on it alike.
//
// - Turns in order: a queue of tickets. A taker draws the next ticket from the lock file,
//   holds an open-file-description lock on the byte of its ticket while it waits and holds,
//   and its turn comes once its predecessor's byte is free: callers get the lock in the order
//   they asked, whatever thread or process they are, and the one that lets go cannot take it
//   straight back ahead of those waiting. A waiter that dies lets go of its byte with its last
//   descriptor; one that is stopped while waiting is passed over once the lock has stood free
//   for kPassOver with its byte still held.
// - The turn itself is an exclusive flock of the directory that holds the lock file: removing
//   or renaming the file, or putting anything else at its path, cannot make a second holder,
//   since nothing replaces the directory. The file only orders the queue and shows the holder
//   ("holder: pid 123, EdgesController.add_edge_method, since ..."), for a reader and for the
//   error of a waiter that gives up. Where the path holds no regular file (a directory, a
//   socket, a fifo, a link, which is never followed) the turns still go one at a time, in no
//   particular order and with no record of the holder.
// - Bounded: a taker that has waited fenx.LOCK_WAIT_S seconds (read at each wait) gives up,
//   before it has changed anything, with a TimeoutError naming the lock file and the holder;
//   one whose thread is stopping (fenx/stopping.hpp) gives up at once.
// - Re-entrant on its thread: an operation that calls another takes it once.
// - Fork-safe: a forked child starts with the lock free and closes its copies of the parent's
//   descriptors, and a holder lets go by unlocking rather than by closing, so a child that
//   still holds a copy holds nothing.
// - Readers take no lock. The stores' read-modify-write cycles need no lock of their own:
//   every writer of a store holds this one.
// The waits poll without blocking in the kernel (the polled calls are non-blocking system
// calls, made directly since an open-file-description lock is a C structure): a thread
// blocked in a kernel wait could not give up at exit. The state is the interpreter's, on
// fenx.utils.morvane._firewall_lock, since every extension module links its own copy of a
// C++ static. The implementation is src/core/firewall_lock.cpp.
#pragma once

#include "fenx/python.hpp"
#include "fenx/stopping.hpp"

#include <functional>
#include <utility>

namespace fenx::firewall_lock {

/// Where the holder is recorded and the queue kept; created private, never followed.
constexpr const char* kPath = "/run/fenx-net-firewall.lock";

/// How long the lock stands free, its holder gone, before a waiter passes over a predecessor
/// that still holds its place in the queue without taking its turn (a stopped process).
constexpr double kPassOver = 0.2;

/// The shared state, made once by morvane's initialisation: the lock file's path, per thread
/// how deep it holds the lock, the descriptors the process has open for it (closed in a forked
/// child) and the events of this process's waiters by ticket (a holder wakes its successor).
py::object make_state();

/// Registers the fork handler that frees the lock in a forked child; morvane calls it once.
void install();

namespace detail {
void run_locked(const std::function<void()>& body);
}  // namespace detail

/// Runs `body` holding the firewall lock and returns what it returns.
template <typename Body>
auto with_lock(Body&& body) -> decltype(body()) {
    return held_call(detail::run_locked, body);
}

/// An operation that runs under the firewall lock: `f` (a function or a lambda of fixed
/// parameters) wrapped with the same parameters and result, for a class builder's def.
template <typename F>
auto locked(F&& f) {
    return wrapped([](auto&& call) { return with_lock(call); }, std::forward<F>(f));
}

}  // namespace fenx::firewall_lock
