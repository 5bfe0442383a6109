#include "call_errors.hpp"

#include <string_view>

#include "classes.hpp"

namespace pyglue {

namespace {

constexpr std::string_view invoked_with = "\n\nInvoked with: ";
constexpr std::string_view refused = "(): incompatible ";

std::string argument_types(const py::args& args, const py::kwargs& kwargs) {
    std::string out;
    for (py::handle arg : args) {
        if (!out.empty()) out += ", ";
        out += type_name(arg);
    }
    bool first = true;
    for (auto item : kwargs) {
        out += first ? (out.empty() ? "kwargs: " : "; kwargs: ") : ", ";
        first = false;
        out += py::str(item.first).cast<std::string>() + "=" + type_name(item.second);
    }
    return out;
}

// `name` is the function's own: only its refusal names these arguments'
// types. A refusal met further in (a wrong call in the function's body) loses
// its values all the same.
py::object call_without_values(const py::object& fn, const std::string& name, const py::args& args,
                               const py::kwargs& kwargs) {
    try {
        return fn(*args, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        std::string text = py::str(e.value()).cast<std::string>();
        size_t cut = text.find(invoked_with);
        if (cut == std::string::npos || text.find(refused) == std::string::npos) throw;
        text.resize(cut);
        if (text.compare(0, name.size() + refused.size(), name + std::string(refused)) == 0)
            text += "\n\nInvoked with values of the types: " + argument_types(args, kwargs);
        // Raised anew: the refused error, which holds the values, is neither
        // its cause nor its context.
        PyErr_SetObject(PyExc_TypeError, py::str(text).ptr());
        throw py::error_already_set();
    }
}

}  // namespace

void hide_argument_values(py::handle cls) {
    py::dict members(cls.attr("__dict__"));
    for (auto [key, member] : members) {
        if (!PyInstanceMethod_Check(member.ptr())) continue;
        auto fn = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(member.ptr()));
        std::string attr = py::str(key).cast<std::string>();
        if (!PyCFunction_Check(fn.ptr()) || attr == "_pybind11_conduit_v1_") continue;
        std::string name = fn.attr("__name__").cast<std::string>();
        py::object doc = fn.attr("__doc__");
        std::string doc_text = doc.is_none() ? std::string() : doc.cast<std::string>();
        // A record named plain "__init__" would be taken for a constructor.
        std::string shown = name == "__init__" ? init_name(cls) : name;
        // The docstring as it stands already begins with the signature.
        py::options options;
        options.disable_function_signatures();
        py::cpp_function wrapper(
            [fn, name](const py::args& args, const py::kwargs& kwargs) {
                return call_without_values(fn, name, args, kwargs);
            },
            py::name(shown.c_str()), py::is_method(cls), doc.is_none() ? nullptr : doc_text.c_str());
        py::setattr(cls, key, wrapper);
    }
}

}  // namespace pyglue
