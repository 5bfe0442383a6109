// Python-visible classes made from C++: singletons, constructors installed
// as __init__, and classes built with the host's own type().
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "pyglue.hpp"

namespace pyglue {

// Makes `cls()` return the object kept in the class attribute `instance_attr`,
// creating it on first use. A new object gets its C++ state from the class's
// pybind11 constructor; `on_create` then runs on it before it is registered,
// so a failure there leaves nothing registered and the next call tries again.
// Without `takes_arguments`, `cls(...)` with any argument raises TypeError, as
// a Python `__new__(cls)` would.
void make_singleton(py::handle cls, const char* instance_attr, std::function<void(py::object)> on_create = {},
                    bool takes_arguments = true);

// "Class.__init__": the name of a constructor's function record, as errors
// and help() show it. pybind11 treats a record named plain "__init__" as a
// constructor and skips it on an object that exists.
std::string init_name(py::handle cls);

namespace detail {

template <class F>
struct call_signature : call_signature<decltype(&F::operator())> {};
template <class R, class... A>
struct call_signature<R (*)(A...)> {
    using type = R (*)(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const> {
    using type = R (*)(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...)> {
    using type = R (*)(A...);
};

// A function of self and the body's own parameters that runs the body when
// `enter(self)` says so; pybind11 checks a call against those parameters.
template <class Enter, class Body, class R, class... Args>
auto init_function(Enter enter, Body body, R (*)(py::object, Args...)) {
    return [enter, body](py::object self, Args... args) {
        if (enter(self)) body(std::move(self), std::forward<Args>(args)...);
    };
}

template <class Body, class Enter, class... Extra>
void install_init(py::handle cls, Body&& body, Enter enter, const Extra&... extra) {
    using body_t = std::decay_t<Body>;
    auto fn = init_function(enter, body_t(std::forward<Body>(body)), typename call_signature<body_t>::type{});
    std::string name = init_name(cls);
    py::setattr(cls, "__init__",
                py::cpp_function(std::move(fn), py::name(name.c_str()), py::is_method(cls), extra...));
}

}  // namespace detail

// Installs `body(self, ...)` as the class attribute `__init__`, named
// init_name(cls), with the parameters after self that `extra` names (py::arg,
// defaults, a docstring): a wrong call is a TypeError on every construction,
// and help() shows those parameters. The body runs only while the object has
// no attribute `_initialized`; it sets that itself.
template <class Body, class... Extra>
void set_guarded_init(py::handle cls, Body&& body, const Extra&... extra) {
    detail::install_init(
        cls, std::forward<Body>(body),
        [](const py::object& self) { return !py::hasattr(self, "_initialized"); }, extra...);
}

// The same for a class with a Python-visible constructor of its own: every
// call first runs the class's pybind11 constructor (py::init<>()), so the
// object's C++ part always exists, then `body`.
template <class Body, class... Extra>
void set_init(py::handle cls, Body&& body, const Extra&... extra) {
    py::object construct = cls.attr("__init__");
    detail::install_init(
        cls, std::forward<Body>(body),
        [construct](const py::object& self) {
            construct(self);
            return true;
        },
        extra...);
}

// The one way to make a Python-visible class from C++ is py::class_ over the
// class's C++ state (an empty struct when all its state is Python attributes,
// with py::dynamic_attr()), py::init<>(), methods taking `py::object self`
// and set_init/set_guarded_init/make_singleton for construction. Only where
// the host must see a class exactly as its own `class` statement makes it
// (bases (object,), or a data class for the host's `dataclasses`) does
// plain_class build it with the host's type(); `members` may hold
// plain_method functions. The class becomes the module attribute `name`.
py::object plain_class(py::module_& m, const char* name, py::dict members);

// A C++ function as a method of a plain_class: its first parameter is self.
template <class F, class... Extra>
py::object plain_method(const char* name, F&& f, Extra&&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::arg("self"), std::forward<Extra>(extra)...);
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    return method;
}

}  // namespace pyglue
