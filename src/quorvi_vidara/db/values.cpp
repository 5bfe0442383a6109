// Values between the host and SQLite, converted as the host's sqlite3
// binding converts them.
#include "db.hpp"
#include "errors.hpp"

namespace db {

namespace {

// Python value -> SQLite value; `position` (from 1) names the parameter in
// the error for a type that has no conversion.
sql::value to_sqlite_value(py::handle v, size_t position) {
    // None becomes SQL NULL.
    if (v.is_none()) return std::monostate{};
    PyObject* o = v.ptr();
    // bool is a subclass of int, so True binds as 1.
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        // Values outside signed 64 bits raise, for example 2**63.
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
            throw py::error_already_set();
        }
        // -1 is also a valid value, so only a pending error makes it a failure.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<std::int64_t>(n);
    }
    if (PyFloat_CheckExact(o)) return PyFloat_AsDouble(o);
    // Text is bound as UTF-8. A lone surrogate makes the conversion raise.
    if (PyUnicode_CheckExact(o)) return utf8_bytes(v);
    if (PyBytes_CheckExact(o)) return sql::blob{std::string(v.cast<py::bytes>())};

    // Exact built-in types are handled before the registry, so an adapter registered for them is
    // not consulted here. An adapter's result is converted again by this same function.
    py::module_ sqlite3 = py::module_::import("sqlite3");
    py::object adapter =
        sqlite3.attr("adapters")
            .attr("get")(py::make_tuple(py::type::handle_of(v), sqlite3.attr("PrepareProtocol")));
    if (!adapter.is_none()) return to_sqlite_value(adapter(v), position);

    // A subclass of int with no adapter is converted through int() and then bound as an exact int.
    if (PyLong_Check(o)) {
        auto exact = py::reinterpret_steal<py::object>(PyNumber_Long(o));
        if (!exact) throw py::error_already_set();
        return to_sqlite_value(exact, position);
    }
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) return utf8_bytes(v);
    // Any buffer, such as a bytearray or memoryview, binds its size times itemsize bytes as a
    // blob.
    if (PyObject_CheckBuffer(o)) {
        py::buffer_info info = py::reinterpret_borrow<py::buffer>(v).request();
        return sql::blob{
            std::string(static_cast<const char*>(info.ptr), static_cast<size_t>(info.size * info.itemsize))};
    }
    pyglue::raise_sqlite3("ProgrammingError", "Error binding parameter " + std::to_string(position) +
                                                  ": type '" + pyglue::type_name(v) + "' is not supported");
}

}  // namespace

// The size comes from the API, so embedded NULs are kept.
std::string utf8_bytes(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

std::vector<sql::value> to_sqlite_parameters(py::handle params) {
    std::vector<sql::value> out;
    // None or any falsy value, such as an empty tuple, binds nothing.
    if (params.is_none() || !pyglue::truthy(params)) return out;
    // The statements here use only "?" marks, so a dict cannot be bound by name.
    if (PyDict_Check(params.ptr())) {
        pyglue::raise_sqlite3("ProgrammingError",
                              "Binding 1 has no name, but you supplied a dictionary (which has only names).");
    }
    if (!PySequence_Check(params.ptr()))
        pyglue::raise_sqlite3("ProgrammingError", "parameters are of unsupported type");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(params);
    size_t n = seq.size();
    out.reserve(n);
    // Positions count from 1, so an error names the parameter as "?" numbers it.
    for (size_t i = 0; i < n; ++i) out.push_back(to_sqlite_value(seq[i], i + 1));
    return out;
}

// A value that is none of the four types, that is NULL, becomes None. The column name is used only
// in the decode error.
py::object to_python_value(const sql::value& v, const std::string& column) {
    if (auto* n = std::get_if<std::int64_t>(&v)) return py::int_(*n);
    if (auto* d = std::get_if<double>(&v)) return py::float_(*d);
    if (auto* s = std::get_if<std::string>(&v)) {
        PyObject* text = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), nullptr);
        if (!text) {
            // The decode error is cleared so that sqlite3's OperationalError is raised in its
            // place.
            PyErr_Clear();
            // The text itself stays out of the message: it may be a stored password.
            pyglue::raise_sqlite3("OperationalError", "Could not decode to UTF-8 column '" + column + "'");
        }
        return py::reinterpret_steal<py::object>(text);
    }
    if (auto* b = std::get_if<sql::blob>(&v)) return py::bytes(b->bytes);
    return py::none();
}

}  // namespace db
