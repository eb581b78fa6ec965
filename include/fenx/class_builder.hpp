// Ordinary Python classes whose operations are C++ functions.
//
// The namespace is filled in declaration order and handed to the metaclass of the bases
// through types.new_class, so a record really is a pydantic model, an interface really is
// an ABCMeta class, and a class of one module can derive from a class of another. Do not
// use py::class_ here: it cannot take a Python base.
//
// Two pybind11 behaviours carry the builder; both hold for the pybind11 major version that
// pyproject.toml pins, and a new major must be checked against them first:
// - An instance operation is a py::cpp_function with the module as its method scope,
//   `py::is_method(module)`. pybind11 wraps such a function in an instancemethod, which binds
//   the instance like a Python function does, and reads the scope only for the function's
//   __module__; it never treats the scope as the class, except in the trap below.
// - The constructor-name trap: a function named __init__ or __setstate__ is taken for one of
//   pybind11's own constructors. Its dispatcher then reads the scope as a pybind11 class and
//   builds the C++ instance itself: the body never runs and the object's memory is misused.
//   Such operations get another function name (see `function`); the namespace key stays.
#pragma once

#include "fenx/python.hpp"
#include "fenx/stopping.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace fenx {

namespace signature_detail {

// What a parameter of a C++ operation is to pybind11: an ordinary one (it takes a py::arg
// name), or the *args or **kwargs catch-all (those take none).
enum class Kind { plain, args, kwargs };

template <typename A>
constexpr Kind kind_of() {
    using T = std::remove_cv_t<std::remove_reference_t<A>>;
    if constexpr (std::is_same_v<T, py::args>) return Kind::args;
    if constexpr (std::is_same_v<T, py::kwargs>) return Kind::kwargs;
    return Kind::plain;
}

// The kinds of an operation's parameters, in order, from a function pointer or a lambda.
template <typename F>
struct kinds_of : kinds_of<decltype(&F::operator())> {};
template <typename R, typename... A>
struct kinds_of<R (*)(A...)> {
    static constexpr std::array<Kind, sizeof...(A)> value{kind_of<A>()...};
};
template <typename R, typename... A>
struct kinds_of<R (*)(A...) noexcept> : kinds_of<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct kinds_of<R (C::*)(A...) const> : kinds_of<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct kinds_of<R (C::*)(A...)> : kinds_of<R (*)(A...)> {};

// What the extras of an operation say of its signature: the py::arg names in order, each
// with "=repr(default)" for a py::arg_v, the "*" and "/" marks, and the last doc text.
struct Notes {
    std::vector<std::string> entries;
    std::string doc;

    void note(const py::arg_v& a) {
        entries.push_back(std::string(a.name) + "=" + (a.value ? std::string(py::repr(a.value)) : "..."));
    }
    void note(const py::arg& a) { entries.push_back(a.name); }
    void note(const py::kw_only&) { entries.emplace_back("*"); }
    void note(const py::pos_only&) { entries.emplace_back("/"); }
    void note(const py::doc& d) { doc = d.value; }
    void note(const char* d) { doc = d; }
    template <typename T>
    void note(const T&) {}

    static bool is_mark(const std::string& entry) { return entry == "*" || entry == "/"; }
};

}  // namespace signature_detail

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases = py::tuple())
        : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)) {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name_);
    }

    // An instance operation: Python passes the instance as the first argument.
    template <typename F, typename... Extra>
    ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = function(name, std::forward<F>(f), py::is_method(module_), extra...);
        return *this;
    }

    // A static operation (also how __new__ is declared). The module as its scope gives it the
    // module's __module__, as pybind11's own module functions get.
    template <typename F, typename... Extra>
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = py::staticmethod(function(name, std::forward<F>(f), py::scope(module_), extra...));
        return *this;
    }

    // A class operation: the class arrives as the first argument.
    template <typename F, typename... Extra>
    ClassBuilder& def_class(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = builtin("classmethod")(function(name, std::forward<F>(f), py::scope(module_), extra...));
        return *this;
    }

    // An abstract instance operation: ABCMeta lists it in __abstractmethods__, so a
    // subclass that does not override it cannot be instantiated. The body still runs
    // when a subclass calls it explicitly.
    template <typename F, typename... Extra>
    ClassBuilder& def_abstract(const char* name, F&& f, const Extra&... extra) {
        py::object op = function(name, std::forward<F>(f), py::is_method(module_), extra...);
        ns_[name] = abstract_marker()(op);
        return *this;
    }

    ClassBuilder& attr(const char* name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    // A record field: its annotation, in declaration order, and optionally its default.
    ClassBuilder& field(const char* name, py::object type) {
        annotations_[name] = std::move(type);
        return *this;
    }
    ClassBuilder& field(const char* name, py::object type, py::object default_value) {
        annotations_[name] = std::move(type);
        ns_[name] = std::move(default_value);
        return *this;
    }

    // Creates the class, publishes it on the module and returns it.
    py::object build() {
        if (py::len(annotations_) > 0) ns_["__annotations__"] = annotations_;
        py::dict ns = ns_;
        py::cpp_function body([ns](py::object target) { target.attr("update")(ns); });
        py::object cls = import("types").attr("new_class")(name_, bases_, py::dict(), body);
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    // The constructor-name trap (see the top of this file): __init__ and __setstate__ get
    // another function name; the namespace key stays the Python name.
    //
    // Operations carry only the documentation text they are given: pybind11's generated
    // signature lines are not part of any operation's text. What they would have told goes
    // to CPython's own place for it instead: a builtin whose documentation starts with
    // "name(parameters)\n--\n\n" shows that part as __text_signature__, which
    // inspect.signature and help() read, and only the rest as __doc__. The last doc given
    // wins in pybind11, so the composed one is passed after the caller's extras.
    //
    // Every operation is entered through stopping::inside under its class's and its own name,
    // so that interpreter exit waits for a thread that is inside it (fenx/stopping.hpp).
    template <typename F, typename... Extra>
    py::cpp_function function(const char* name, F&& f, const Extra&... extra) const {
        py::options options;
        options.disable_function_signatures();
        const bool trap = std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
        std::string fname = trap ? std::string(name) + "impl" : std::string(name);
        signature_detail::Notes notes;
        (notes.note(extra), ...);
        constexpr bool method = (std::is_same_v<Extra, py::is_method> || ...);
        std::string doc = fname + text_signature<std::decay_t<F>>(method, notes) + "\n--\n\n" + notes.doc;
        std::string operation = name_ + "." + name;
        auto entered = [operation](auto&& call) { return stopping::inside(operation, call); };
        return py::cpp_function(wrapped(entered, std::forward<F>(f)), py::name(fname.c_str()), extra...,
                                py::doc(doc.c_str()));
    }

    // "(self, a, b=1, *args, **kwargs)": the parameters in the order pybind11 takes them. The
    // py::arg names stand for the ordinary parameters after the instance, in order; *args and
    // **kwargs need none. Without any names pybind11 takes the arguments by position only,
    // and calls them arg0, arg1, ...
    template <typename F>
    static std::string text_signature(bool method, const signature_detail::Notes& notes) {
        using signature_detail::Kind;
        constexpr auto kinds = signature_detail::kinds_of<F>::value;
        std::vector<std::string> out;
        std::size_t next = 0;
        std::size_t unnamed = 0;
        std::size_t positional = 0;  // entries of `out` up to the last ordinary parameter
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (i == 0 && method) {
                out.emplace_back("self");
            } else if (kinds[i] == Kind::args) {
                out.emplace_back("*args");
                continue;
            } else if (kinds[i] == Kind::kwargs) {
                out.emplace_back("**kwargs");
                continue;
            } else {
                while (next < notes.entries.size() && signature_detail::Notes::is_mark(notes.entries[next])) {
                    out.push_back(notes.entries[next++]);
                }
                out.push_back(next < notes.entries.size() ? notes.entries[next++]
                                                          : "arg" + std::to_string(unnamed++));
            }
            positional = out.size();
        }
        for (; next < notes.entries.size(); ++next) out.push_back(notes.entries[next]);
        if (notes.entries.empty() && positional > 0) {
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(positional), "/");
        }
        std::string text = "(";
        for (std::size_t i = 0; i < out.size(); ++i) text += (i > 0 ? ", " : "") + out[i];
        return text + ")";
    }

    // A descriptor class that carries __isabstractmethod__ = True and binds the wrapped
    // operation like a function would. One per builder: cheap, and nothing is cached
    // beyond the classes that use it.
    py::object abstract_marker() {
        if (marker_) return marker_;
        py::dict body;
        body["__module__"] = module_.attr("__name__");
        body["__isabstractmethod__"] = true;
        body["__slots__"] = list_of("__func__");
        body["__init__"] =
            py::cpp_function([](py::object self, py::object func) { py::setattr(self, "__func__", func); },
                             py::name("initimpl"), py::is_method(module_));
        // The operation's own text, and its parameters through __wrapped__, where inspect and
        // help() look behind any decorator.
        body["__doc__"] = builtin("property")(py::cpp_function(
            [](py::object self) { return self.attr("__func__").attr("__doc__"); }, py::is_method(module_)));
        body["__wrapped__"] = builtin("property")(
            py::cpp_function([](py::object self) { return self.attr("__func__"); }, py::is_method(module_)));
        body["__get__"] = py::cpp_function(
            [](py::object self, py::object instance, py::object owner) -> py::object {
                // Read on the class it stays the marker, as a function stays itself: ABCMeta
                // finds a subclass's unimplemented operations by this flag on getattr(cls, name).
                if (instance.is_none()) return self;
                return self.attr("__func__").attr("__get__")(instance, owner);
            },
            py::name("__get__"), py::is_method(module_), py::arg("instance"), py::arg("owner") = py::none());
        body["__call__"] = py::cpp_function(
            [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                return self.attr("__func__")(*args, **kwargs);
            },
            py::name("__call__"), py::is_method(module_));
        py::cpp_function fill([body](py::object target) { target.attr("update")(body); });
        marker_ = import("types").attr("new_class")("abstractoperation", py::tuple(), py::dict(), fill);
        return marker_;
    }

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    py::dict annotations_;
    py::object marker_;
};

// The bases tuple of a class from one or more Python classes.
template <typename... Classes>
inline py::tuple bases(Classes&&... classes) {
    return py::make_tuple(std::forward<Classes>(classes)...);
}

}  // namespace fenx
