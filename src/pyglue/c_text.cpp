/*
 * Hands Python texts, bytes and path-likes to the system as C strings, and system bytes back as
 * text, through the interpreter's file system encoding; each failure surfaces as the Python error
 * the interpreter set.
 */
#include "c_text.hpp"

namespace pyglue {

std::string fs_encode(py::handle value) {
    // A text is encoded as os.fsencode does, without the call into Python.
    if (PyUnicode_Check(value.ptr())) {
        // PyUnicode_EncodeFSDefault returns a new reference, or null with an error set, so the
        // wrapper steals it.
        auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(value.ptr()));
        if (!bytes) throw py::error_already_set();
        return std::string(bytes);
    }
    return py::module_::import("os").attr("fsencode")(value).cast<std::string>();
}

std::string fs_path(py::handle value) {
    PyObject* converted = nullptr;
    // On success `converted` owns a new bytes object, which the next line steals.
    if (!PyUnicode_FSConverter(value.ptr(), &converted)) throw py::error_already_set();
    auto bytes = py::reinterpret_steal<py::bytes>(converted);
    return std::string(bytes);
}

py::str fs_decode(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::string host_name(py::handle host) {
    std::string name;
    if (PyUnicode_Check(host.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(host.ptr(), &size);
        if (!data) throw py::error_already_set();
        name.assign(data, static_cast<size_t>(size));
    } else {
        // Any non-str value goes through builtins.bytes.
        name = py::bytes(py::module_::import("builtins").attr("bytes")(host)).cast<std::string>();
    }
    if (name.find('\0') != std::string::npos) raise_type_error("host name must not contain null character");
    return name;
}

}  // namespace pyglue
