// Ordinary Python classes whose operations are C++ functions.
//
// The namespace is filled in declaration order and handed to the metaclass of the bases
// through types.new_class, so a record really is a pydantic model, an interface really is
// an ABCMeta class, and a class of one module can derive from a class of another. Do not
// use py::class_ here: it cannot take a Python base.
#pragma once

#include "fenx/python.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace fenx {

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

    // A static operation (also how __new__ is declared).
    template <typename F, typename... Extra>
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = py::staticmethod(function(name, std::forward<F>(f), extra...));
        return *this;
    }

    // A class operation: the class arrives as the first argument.
    template <typename F, typename... Extra>
    ClassBuilder& def_class(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = builtin("classmethod")(function(name, std::forward<F>(f), extra...));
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
    // pybind11 treats a function named __init__ or __setstate__ as one of its own
    // constructors (it skips the body and misuses the instance memory). Such operations get
    // another function name; the namespace key stays the Python name.
    //
    // Operations carry only the documentation text they are given: pybind11's generated
    // signature lines are not part of any operation's text.
    template <typename F, typename... Extra>
    static py::cpp_function function(const char* name, F&& f, const Extra&... extra) {
        py::options options;
        options.disable_function_signatures();
        const bool trap = std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
        std::string fname = trap ? std::string(name) + "impl" : std::string(name);
        return py::cpp_function(std::forward<F>(f), py::name(fname.c_str()), extra...);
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
        body["__init__"] = py::cpp_function(
            [](py::object self, py::object func) { py::setattr(self, "__func__", func); },
            py::name("initimpl"), py::is_method(module_));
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
