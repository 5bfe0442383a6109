// Records: the values of SOAP requests and answers, with the fields of
// their described type.
#include "lenslink.hpp"

namespace lenslink {

namespace {

// to_native counts levels from 0 at the top value and raises ValueError past this limit. A value
// 65 nested records, dicts or lists below the top is refused, which also stops a list that
// contains itself.
constexpr int max_request_depth = 64;

// The C++ state of Python's Record. fields keeps insertion order, which to_native passes on as the
// order of the SOAP fields. The schema is shared by every record made from it.
struct record_obj {
    std::shared_ptr<const soap::schema> schema;
    std::string type;  // empty: undescribed, any field accepted
    py::dict fields;
};

// Declared ahead because set_field and convert_for_field call each other for nested mappings.
py::object convert_for_field(const std::shared_ptr<const soap::schema>& s, const soap::field_def* f,
                             py::handle v);

}  // namespace

py::object new_record(const std::shared_ptr<const soap::schema>& s, std::string type) {
    // py::cast moves the C++ record into a new Python-owned Record; the schema pointer is shared,
    // not copied.
    return py::cast(record_obj{s, std::move(type), py::dict()});
}

namespace {

void set_field(record_obj& r, const std::string& name, py::handle v) {
    const soap::field_def* f = nullptr;
    if (!r.type.empty()) {
        // A type name the schema does not know gives no type definition. Such a record accepts any
        // field and stores values without conversion, just as an undescribed one does.
        const soap::type_def* t = r.schema->type(r.type);
        f = t ? t->find(name) : nullptr;
        // Example: setting Foo on a record of a known type that has no Foo field raises
        // AttributeError and leaves the record unchanged.
        if (t && !f) {
            PyErr_SetString(PyExc_AttributeError,
                            ("'" + r.type + "' record has no field '" + name + "'").c_str());
            throw py::error_already_set();
        }
    }
    // Assigning a field again replaces its value but keeps its first position in the order.
    r.fields[py::str(name)] = convert_for_field(r.schema, f, v);
}

// A structured field may be given as a nested mapping: it becomes a record
// of the field's type. Records and other values are kept as they are.
py::object convert_for_field(const std::shared_ptr<const soap::schema>& s, const soap::field_def* f,
                             py::handle v) {
    if (!f) return py::reinterpret_borrow<py::object>(v);
    auto one = [&](py::handle item) -> py::object {
        // Only mappings given to a field of record kind are converted. Every key goes through
        // set_field, so an unknown key deep in the mapping raises AttributeError.
        if (f->kind == soap::leaf::record && PyDict_Check(item.ptr())) {
            py::object rec = new_record(s, f->type);
            auto& r = rec.cast<record_obj&>();
            for (auto [k, val] : py::reinterpret_borrow<py::dict>(item)) set_field(r, py::str(k), val);
            return rec;
        }
        return py::reinterpret_borrow<py::object>(item);
    };
    // A list field given a list or tuple becomes a new list, each item converted. A single value
    // given to a list field is converted alone and not wrapped in a list.
    if (f->list && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) {
        py::list out;
        for (py::handle item : v) out.append(one(item));
        return out;
    }
    return one(v);
}

}  // namespace

py::object to_python(const soap::value& v, const std::shared_ptr<const soap::schema>& s) {
    switch (v.k) {
        case soap::value::kind::null:
            return py::none();
        case soap::value::kind::boolean:
            return py::bool_(v.b);
        case soap::value::kind::integer:
            return py::int_(v.i);
        case soap::value::kind::real:
            return py::float_(v.d);
        case soap::value::kind::text: {
            // Invalid UTF-8 in an answer becomes U+FFFD replacement characters rather than an
            // error.
            PyObject* t = PyUnicode_DecodeUTF8(v.s.data(), static_cast<Py_ssize_t>(v.s.size()), "replace");
            if (!t) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(t);
        }
        case soap::value::kind::list: {
            py::list out;
            for (const auto& item : v.items) out.append(to_python(item, s));
            return out;
        }
        case soap::value::kind::record: {
            py::object rec = new_record(s, v.type);
            auto& r = rec.cast<record_obj&>();
            // Answer fields are stored directly, without set_field, so fields the schema does not
            // describe are kept without any check.
            for (const auto& [name, child] : v.fields) r.fields[py::str(name)] = to_python(child, s);
            return rec;
        }
    }
    // Reached only for a kind the switch does not list.
    return py::none();
}

soap::value to_native(py::handle v, int depth) {
    if (depth > max_request_depth) pyglue::raise_value_error("request nested too deeply");
    PyObject* o = v.ptr();
    // None becomes a default-constructed value.
    if (v.is_none()) return {};
    // Records are checked first, and bool before int: bool is a subclass of int, so True would
    // otherwise be sent as the integer 1.
    if (py::isinstance<record_obj>(v)) {
        auto& r = v.cast<record_obj&>();
        soap::value out = soap::value::record(r.type);
        for (auto [k, val] : r.fields) out.fields.emplace_back(py::str(k), to_native(val, depth + 1));
        return out;
    }
    if (PyBool_Check(o)) return soap::value::boolean(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is also a valid result, so only a set error marks a failure.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An int outside the long long range is sent as its decimal text, e.g. 2**64 as
        // "18446744073709551616".
        if (overflow) return soap::value::text(py::str(v));
        return soap::value::integer(n);
    }
    if (PyFloat_Check(o)) return soap::value::real(PyFloat_AsDouble(o));
    if (PyUnicode_Check(o)) return soap::value::text(v.cast<std::string>());
    // A dict becomes a record with no type name. Its fields keep the dict's order, with keys
    // converted by str().
    if (PyDict_Check(o)) {
        soap::value out = soap::value::record();
        for (auto [k, val] : py::reinterpret_borrow<py::dict>(v))
            out.fields.emplace_back(py::str(k), to_native(val, depth + 1));
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        soap::value out = soap::value::list();
        for (py::handle item : v) out.items.push_back(to_native(item, depth + 1));
        return out;
    }
    // bytes and bytearray are refused with TypeError instead of being sent as their str() form.
    if (PyBytes_Check(o) || PyByteArray_Check(o))
        pyglue::raise_type_error("a request field cannot take bytes");
    // Any other object is sent as its str() text, e.g. Decimal('1.5') as "1.5".
    return soap::value::text(py::str(v));
}

namespace {

// The conversion of records into plain mappings: new dicts and lists all
// the way down; other values as they are.
py::object to_plain(py::handle v) {
    // Tuples and other containers are not descended into, so a record inside a tuple stays a
    // record.
    if (py::isinstance<record_obj>(v)) {
        py::dict out;
        for (auto [k, val] : v.cast<record_obj&>().fields) out[k] = to_plain(val);
        return out;
    }
    if (PyDict_Check(v.ptr())) {
        py::dict out;
        for (auto [k, val] : py::reinterpret_borrow<py::dict>(v)) out[k] = to_plain(val);
        return out;
    }
    if (PyList_Check(v.ptr())) {
        py::list out;
        for (py::handle item : v) out.append(to_plain(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

void register_records(py::module_& m) {
    py::class_<record_obj>(m, "Record")
        .def("__getattr__",
             [](record_obj& r, const std::string& name) -> py::object {
                 py::str key(name);
                 // Python calls __getattr__ only after normal lookup fails, so the methods defined
                 // here win over fields of the same name.
                 if (r.fields.contains(key)) return r.fields[key];
                 std::string what = r.type.empty() ? "record" : "'" + r.type + "' record";
                 PyErr_SetString(PyExc_AttributeError, (what + " has no field '" + name + "'").c_str());
                 throw py::error_already_set();
             })
        .def("__setattr__",
             [](record_obj& r, const std::string& name, py::object v) { set_field(r, name, v); })
        .def("__getitem__",
             [](record_obj& r, py::object key) -> py::object {
                 // Item access takes any key object and reports a missing one as KeyError rather
                 // than AttributeError.
                 if (r.fields.contains(key)) return r.fields[key];
                 PyErr_SetObject(PyExc_KeyError, key.ptr());
                 throw py::error_already_set();
             })
        .def("__setitem__",
             [](record_obj& r, const std::string& name, py::object v) { set_field(r, name, v); })
        .def("__contains__", [](record_obj& r, py::object key) { return r.fields.contains(key); })
        .def("__iter__", [](record_obj& r) { return py::iter(r.fields); })
        .def("__len__", [](record_obj& r) { return r.fields.size(); })
        .def("__eq__",
             [](record_obj& r, py::object other) -> py::object {
                 if (!py::isinstance<record_obj>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 // Only the fields are compared, so records of different types with equal fields
                 // are equal. A non-record gives NotImplemented, so Python tries the other side.
                 return py::bool_(r.fields.equal(other.cast<record_obj&>().fields));
             })
        .def("__dir__",
             [](record_obj& r) {
                 py::list names;
                 for (auto [k, v] : r.fields) names.append(k);
                 return names;
             })
        .def("__repr__", [](record_obj& r) {
            std::string head = r.type.empty() ? "Record" : "Record " + r.type;
            return "<" + head + " " + py::repr(r.fields).cast<std::string>() + ">";
        });
    // Records are mutable and compare by their fields, so they are made unhashable.
    py::setattr(m.attr("Record"), "__hash__", py::none());
    m.def("to_plain", &to_plain, arg("obj"),
          "Turns records (and the lists and mappings around them) into plain dicts and lists.");
}

}  // namespace lenslink
