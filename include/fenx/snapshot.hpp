// The live firewall as a rebuild found it, put back when the rebuild fails
// (src/core/snapshot.cpp). A rebuild clears the filter table (the distribution one also nat
// and mangle) and opens the policies before it builds anything, so a step that fails
// half-way would leave the appliance open or locked out: with a snapshot taken before the
// clear, the rules, policies and sets are exactly as before when the error reaches the caller.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "fenx/module.hpp"
#include "fenx/python.hpp"

namespace fenx::snapshot {

/// The tools a rebuild and its rollback run. They are looked for before anything changes,
/// so that a rollback never finds its own tool missing half-way.
inline constexpr const char* kTools[] = {"iptables", "iptables-restore", "iptables-save", "ipset"};

/// Raises the FileNotFoundError that starting the first missing tool would raise.
void require_tools();

/// Closes the appliance with iptables itself, whatever else fails: the filter policies
/// INPUT and FORWARD DROP. Rules that accept loopback and established connections keep
/// what must stay reachable.
void close_policies(const Module& home);

/// The rules of some tables and the sets, as they were, and putting them back.
class Firewall {
public:
    Firewall(const Module& home, std::initializer_list<const char*> tables) : home_(home), tables_(tables) {}

    /// The rules, policies and counters of the tables.
    void take_rules();

    /// Every set with its members.
    void take_sets();

    /// Puts back what was taken. A failure here raises; the caller's own error then stands
    /// as its context, as in an `except` block. Rules that cannot be put back leave the
    /// filter policies closed, and say so.
    void put_back() const;

private:
    void put_back_all() const;
    bool restores_filter() const;
    void fail_closed(py::error_already_set& failure) const;
    py::object save_rules() const;
    py::object save_sets() const;
    void restore_sets(const py::list& lines) const;
    void put_back_rules() const;
    py::list put_back_sets() const;
    py::str spare_name(const py::dict& now, int& spare) const;

    Module home_;
    std::vector<const char*> tables_;
    py::object rules_ = py::none();
    py::object sets_ = py::none();
};

/// Runs `body`; when it raises, `before` is put back and the error goes on to the caller.
void guarded(const Firewall& before, const std::function<void()>& body);

}  // namespace fenx::snapshot
