/*
 * Builds Python classes from C++. make_singleton swaps a class's __new__ for a static method that
 * keeps one instance in a class attribute: it allocates with the type's saved tp_new, runs the
 * __init__ the class had at that moment, then `on_create`. plain_class calls the host's type()
 * with the module and qualified name filled in.
 */
#include "classes.hpp"

namespace pyglue {

void make_singleton(py::handle cls, const char* instance_attr, std::function<void(py::object)> on_create,
                    bool takes_arguments) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Saved before __new__ is replaced, so allocation goes straight to the type's own slot.
    newfunc allocate = type->tp_new;
    py::object construct = cls.attr("__init__");
    std::string attr = instance_attr;
    py::cpp_function new_fn(
        [allocate, construct, attr, on_create, takes_arguments](py::object klass, py::args args,
                                                                py::kwargs kwargs) -> py::object {
            if (!takes_arguments && (args.size() || kwargs.size())) {
                std::string name = klass.attr("__name__").cast<std::string>() + ".__new__()";
                if (args.size()) {
                    // The count includes the class, so cls(1, 2) reports 3 given.
                    raise_type_error(name + " takes 1 positional argument but " +
                                     std::to_string(args.size() + 1) + " were given");
                }
                raise_type_error(name + " got an unexpected keyword argument " +
                                 py::repr(kwargs.begin()->first).cast<std::string>());
            }
            py::object existing = py::getattr(klass, attr.c_str(), py::none());
            if (!existing.is_none()) return existing;
            py::tuple no_args;
            // The caller's arguments never reach allocation: it always gets an empty tuple.
            PyObject* raw = allocate(reinterpret_cast<PyTypeObject*>(klass.ptr()), no_args.ptr(), nullptr);
            if (raw == nullptr) throw py::error_already_set();
            auto self = py::reinterpret_steal<py::object>(raw);
            construct(self);
            if (on_create) on_create(self);
            // Registered only after construct and on_create both succeeded.
            py::setattr(klass, attr.c_str(), self);
            return self;
        },
        py::name("__new__"), py::arg("cls"), "Returns the class's one instance, creating it on first use.");
    // A static method receives the class as its first explicit argument, as __new__ must.
    auto static_new = py::reinterpret_steal<py::object>(PyStaticMethod_New(new_fn.ptr()));
    if (!static_new) throw py::error_already_set();
    py::setattr(cls, "__new__", static_new);
    // None marks "no instance yet" for the check above.
    py::setattr(cls, instance_attr, py::none());
}

std::string init_name(py::handle cls) { return cls.attr("__name__").cast<std::string>() + ".__init__"; }

py::object plain_class(py::module_& m, const char* name, py::dict members) {
    members["__module__"] = m.attr("__name__");
    members["__qualname__"] = py::str(name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object base = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = type(name, py::make_tuple(base), members);
    m.attr(name) = cls;
    return cls;
}

}  // namespace pyglue
