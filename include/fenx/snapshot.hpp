// The live firewall as a rebuild found it, put back when the rebuild fails
// (src/core/snapshot.cpp). A rebuild clears the filter table (the distribution one also nat
// and mangle) before it builds anything, so a step that fails half-way would leave the
// appliance open or locked out: with a snapshot taken before the clear, the rules, policies
// and sets are exactly as before when the error reaches the caller. Only an open firewall
// (a boot: policies ACCEPT) is not put back as it was: a failed rebuild closes it instead,
// keeping the port rules of the mode's list file, since a firewall that failed to come up
// must not stay open.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "fenx/iptables.hpp"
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

/// What a closed filter table holds besides its policies (INPUT and FORWARD DROP) and the
/// rules that keep loopback and established connections: the port rules of a mode's list
/// file, and the commands that make the sets they match from the file's members.
struct ClosedTable {
    /// ipset commands, each the list of its words after "ipset"; they run with -exist, so
    /// that a set or member that is there already is no error.
    py::list sets;
    /// INPUT rules, in order.
    std::vector<iptables::Rule> rules;

    /// Adds the commands that make set `name` of `type` and add `members` to it.
    void add_set(py::handle name, py::handle type, py::handle members);
};

/// What a failed rebuild left of the firewall: as it was found, closed in place of the open
/// firewall it found, or open still because not even the policies could be closed.
enum class Ending { kAsFound, kClosed, kNotClosed };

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

    /// Whether the rules taken are an open filter table (a boot): no filter table at all, or
    /// its INPUT or FORWARD policy ACCEPT.
    bool open() const;

    /// In place of put_back() for an open firewall: the sets and the tables other than
    /// filter are put back, and the filter table is closed with what `closed` (called now)
    /// describes. Every command of the closing that fails is said and the rest still run;
    /// the filter table is closed even when putting back the sets raises, which then goes on.
    void close_instead(const std::function<ClosedTable()>& closed);

    /// What close_instead() left; kAsFound until it runs.
    Ending ending() const { return ending_; }

private:
    void put_back_all() const;
    bool restores_filter() const;
    py::object policy(const char* chain) const;
    void fail_closed(py::error_already_set& failure) const;
    py::object save_rules() const;
    py::object save_sets() const;
    void restore_sets(const py::list& lines) const;
    void put_back_rules(bool with_filter = true) const;
    py::list put_back_sets() const;
    void destroy_sets(const py::list& names) const;
    py::str spare_name(const py::dict& now, int& spare) const;
    void close_filter(const ClosedTable& closed);

    Module home_;
    std::vector<const char*> tables_;
    py::object rules_ = py::none();
    py::object sets_ = py::none();
    Ending ending_ = Ending::kAsFound;
};

/// Runs `body`; when it raises, `before` is put back, or closed as `closed` describes when
/// it was open, and the error goes on to the caller.
void guarded(Firewall& before, const std::function<void()>& body, const std::function<ClosedTable()>& closed);

/// The line a reset that raises prints first when it closed an open firewall in place of
/// putting it back, or failed to (nothing for a firewall put back as it was): `failure` is
/// the error that goes on.
void report_reset(Ending ending, py::handle failure);

}  // namespace fenx::snapshot
