#include "pyglue.hpp"

#include <cstring>
#include <string_view>

#include "quorvi/process.hpp"
#include "quorvi/url.hpp"

namespace pyglue {

quorvi::process::title_area& process_title() {
    // The name carries a version: a module built with another layout of
    // title_area must not take this one for its own.
    // Made once and never freed: it lives as long as the process's title.
    return py::get_or_create_shared_data<quorvi::process::title_area>("quorvi.process.title_area.v1");
}

void make_singleton(py::handle cls, const char* instance_attr, std::function<void(py::object)> on_create,
                    bool takes_arguments) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    newfunc allocate = type->tp_new;
    py::object construct = cls.attr("__init__");
    std::string attr = instance_attr;
    py::cpp_function new_fn(
        [allocate, construct, attr, on_create, takes_arguments](py::object klass, py::args args,
                                                                py::kwargs kwargs) -> py::object {
            if (!takes_arguments && (args.size() || kwargs.size())) {
                std::string name = klass.attr("__name__").cast<std::string>() + ".__new__()";
                if (args.size()) {
                    raise_type_error(name + " takes 1 positional argument but " +
                                     std::to_string(args.size() + 1) + " were given");
                }
                raise_type_error(name + " got an unexpected keyword argument " +
                                 py::repr(kwargs.begin()->first).cast<std::string>());
            }
            py::object existing = py::getattr(klass, attr.c_str(), py::none());
            if (!existing.is_none()) return existing;
            py::tuple no_args;
            PyObject* raw = allocate(reinterpret_cast<PyTypeObject*>(klass.ptr()), no_args.ptr(), nullptr);
            if (raw == nullptr) throw py::error_already_set();
            auto self = py::reinterpret_steal<py::object>(raw);
            construct(self);
            if (on_create) on_create(self);
            py::setattr(klass, attr.c_str(), self);
            return self;
        },
        py::name("__new__"), py::arg("cls"), "Returns the class's one instance, creating it on first use.");
    auto static_new = py::reinterpret_steal<py::object>(PyStaticMethod_New(new_fn.ptr()));
    if (!static_new) throw py::error_already_set();
    py::setattr(cls, "__new__", static_new);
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

std::string type_name(py::handle value) {
    return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

py::str masked_address(py::handle address) {
    py::object text = py::str(address);
    std::string shown =
        quorvi::url::mask_userinfo(text.attr("encode")("utf-8", "surrogatepass").cast<std::string>());
    return py::str(py::bytes(shown).attr("decode")("utf-8", "surrogatepass"));
}

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& item : items) out.append(item);
    return out;
}

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

py::list text_list(const std::vector<std::string>& items) {
    py::list out;
    for (const auto& item : items) out.append(py::str(item));
    return out;
}

std::string platform_system() { return py::module_::import("platform").attr("system")().cast<std::string>(); }

std::string sys_platform() { return py::module_::import("sys").attr("platform").cast<std::string>(); }

py::object import_name(const char* module, const char* name) {
    try {
        py::module_ m = py::module_::import(module);
        if (!py::hasattr(m, name)) {
            py::object exc = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
                std::string("cannot import name '") + name + "' from '" + module + "'");
            raise(PyExc_ImportError, exc);
        }
        return m.attr(name);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        throw setup_error(std::move(e));
    }
}

namespace {

constexpr std::string_view setup_failed = "initialization failed";

}  // namespace

setup_error::setup_error(py::error_already_set cause) : cause_(std::move(cause)) {
    std::string reason = py::str(cause_.value()).cast<std::string>();
    if (!py::isinstance(cause_.value(), py::handle(PyExc_ImportError))) {
        reason = type_name(cause_.value()) + ": " + reason;
    }
    std::string prefix = std::string(setup_failed) + ": ";
    message_ = reason.rfind(prefix, 0) == 0 ? reason : prefix + reason;
}

setup_error::~setup_error() {
    // Runs where pybind11's entry dropped this after setting its ImportError,
    // with the GIL held; anywhere else the pending error, if any, is another.
    if (!Py_IsInitialized() || !PyGILState_Check() || !PyErr_Occurred()) return;
    try {
        py::error_already_set pending;
        try {
            PyObject* raised = pending.value().ptr();
            auto had_cause = py::reinterpret_steal<py::object>(PyException_GetCause(raised));
            if (Py_TYPE(raised) == reinterpret_cast<PyTypeObject*>(PyExc_ImportError) && !had_cause &&
                py::str(py::handle(raised)).cast<std::string>() == message_) {
                py::object cause = cause_.value();
                if (cause_.trace() && py::getattr(cause, "__traceback__", py::none()).is_none()) {
                    PyException_SetTraceback(cause.ptr(), cause_.trace().ptr());
                }
                PyException_SetCause(raised, cause.inc_ref().ptr());
                PyException_SetContext(raised, cause.inc_ref().ptr());
            }
        } catch (...) {
            // The error stays as pybind11 raised it.
        }
        pending.restore();
    } catch (...) {
        // A destructor must not throw.
    }
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void raise(py::handle type, py::object instance) {
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

void raise_value_error(const std::string& message) {
    raise(PyExc_ValueError, py::reinterpret_borrow<py::object>(PyExc_ValueError)(message));
}

void raise_type_error(const std::string& message) {
    raise(PyExc_TypeError, py::reinterpret_borrow<py::object>(PyExc_TypeError)(message));
}

void raise_runtime_error(const std::string& message) {
    raise(PyExc_RuntimeError, py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message));
}

void raise_os_error(int err, std::optional<std::string> filename) {
    auto os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object exc =
        filename ? os_error(err, std::strerror(err), *filename) : os_error(err, std::strerror(err));
    raise(py::type::handle_of(exc), exc);
}

namespace {

// The key of a thread's stop flag in its thread-state dict: that dict is the
// one place every module's copy of this code sees for the same thread.
constexpr const char* stop_flag_key = "quorvi.stop_flag";

// True once the calling thread's stop flag is set, with KeyboardInterrupt
// (or the flag's own error) as the pending error.
bool stop_requested() {
    PyObject* dict = PyThreadState_GetDict();
    PyObject* flag = dict ? PyDict_GetItemString(dict, stop_flag_key) : nullptr;
    if (!flag) return false;
    PyObject* set = PyObject_CallMethod(flag, "is_set", nullptr);
    if (!set) return true;
    int truth = PyObject_IsTrue(set);
    Py_DECREF(set);
    if (truth == 0) return false;
    if (truth > 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

}  // namespace

stop_flag_scope::stop_flag_scope(py::handle event) {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) pyglue::raise_runtime_error("no thread state to hold a stop flag");
    if (PyDict_SetItemString(dict, stop_flag_key, event.ptr()) != 0) throw py::error_already_set();
}

stop_flag_scope::~stop_flag_scope() {
    PyObject* dict = PyThreadState_GetDict();
    if (dict && PyDict_DelItemString(dict, stop_flag_key) != 0) PyErr_Clear();
}

bool signal_poll::operator()() {
    if (error_) return true;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0 || stop_requested()) {
        error_.emplace();
        return true;
    }
    return false;
}

void signal_poll::rethrow() {
    if (!error_) return;
    py::error_already_set e = std::move(*error_);
    error_.reset();
    e.restore();
    throw py::error_already_set();
}

int socket_port(py::handle port) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(port.ptr()));
    if (!index) {
        PyErr_Clear();
        raise_type_error("'" + type_name(port) + "' object cannot be interpreted as an integer");
    }
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > 65535) {
        raise(PyExc_OverflowError,
              py::reinterpret_borrow<py::object>(PyExc_OverflowError)("connect_ex(): port must be 0-65535."));
    }
    return static_cast<int>(value);
}

}  // namespace pyglue
