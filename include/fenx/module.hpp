// How a module's code reaches its collaborators.
//
// The rule of the house: every name a module works with (subprocess, Utils, FirewallUtils,
// the records, ...) is published as an attribute of the module itself when it is
// initialised, and the code reads it there each time it runs, as a Python module reads its
// globals. So `monkeypatch.setattr(M, "X", fake)` fakes X for module M, exactly as it would
// for a Python module, and for no other module. Shared headers never guess the module: they
// take the caller's `Module`.
//
// The one exception is what an operation imports when it runs (the peers controllers reach
// the factories that way to avoid an import cycle): that is read from the defining module at
// call time, as `from M import X` inside a Python function would.
#pragma once

#include <initializer_list>

#include "fenx/python.hpp"

namespace fenx {

/// The dotted name of a module and the lookup of its attributes at call time.
class Module {
public:
    constexpr explicit Module(const char* name) : name_(name) {}

    // M.X, read now: sys.modules makes this a dictionary lookup.
    py::object operator()(const char* attribute) const { return lookup(name_, attribute); }

    py::module_ get() const { return import(name_); }
    const char* name() const { return name_; }

private:
    const char* name_;
};

/// One collaborator a module publishes under its own name: the module `name` itself (`import
/// name`), or the attribute `name` of the module `from` (`from from import name`).
struct Collaborator {
    const char* name;
    const char* from = nullptr;
};

/// Binds each collaborator on `m`, in order, as a Python module's imports bind its globals.
inline void publish(py::module_& m, std::initializer_list<Collaborator> collaborators) {
    for (const Collaborator& c : collaborators) {
        m.attr(c.name) = c.from == nullptr ? py::object(import(c.name)) : lookup(c.from, c.name);
    }
}

}  // namespace fenx
