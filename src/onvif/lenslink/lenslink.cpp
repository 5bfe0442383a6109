// onvif.lenslink: the ONVIF device client. Lenslink (one device), the SOAP
// client's device, service and record objects, WsDiscoveryClient and
// SocketAddressIn. The machinery lives in native/: soap_client, soap_xml,
// http_client, wsdiscovery.
#include <memory>
#include <optional>
#include <string>

#include "errors.hpp"
#include "pyglue.hpp"
#include "quorvi/http_client.hpp"
#include "quorvi/soap_client.hpp"
#include "quorvi/url.hpp"
#include "quorvi/wsdiscovery.hpp"
#include "quorvi/crypto.hpp"

namespace {

namespace soap = quorvi::soap;
using py::arg;

constexpr const char* module_name = "onvif.lenslink";
constexpr int max_request_depth = 64;

py::module_ self_module() { return py::module_::import(module_name); }
py::object module_attr(const char* name) { return self_module().attr(name); }

// ---- the SOAP client's error -------------------------------------------

bool is_soap_error(const py::error_already_set& e) { return e.matches(module_attr("SoapClientError")); }

// Runs a native SOAP step with the GIL released; its errors become the
// host's: SoapClientError, TypeError for a request that does not fit, or the
// signal handler's error when a signal cut the wait short.
template <class F>
auto soap_step(F&& f) {
    try {
        return pyglue::without_gil([&](pyglue::signal_poll& poll) { return f([&poll] { return poll(); }); });
    } catch (const soap::error& e) {
        pyglue::raise_native(e);
    } catch (const std::invalid_argument& e) {
        pyglue::raise_type_error(e.what());
    }
}

// ---- records -------------------------------------------------------------

struct record_obj {
    std::shared_ptr<const soap::schema> schema;
    std::string type;  // empty: undescribed, any field accepted
    py::dict fields;
};

py::object convert_for_field(const std::shared_ptr<const soap::schema>& s, const soap::field_def* f, py::handle v);

py::object new_record(const std::shared_ptr<const soap::schema>& s, std::string type) {
    return py::cast(record_obj{s, std::move(type), py::dict()});
}

void set_field(record_obj& r, const std::string& name, py::handle v) {
    const soap::field_def* f = nullptr;
    if (!r.type.empty()) {
        const soap::type_def* t = r.schema->type(r.type);
        f = t ? t->find(name) : nullptr;
        if (t && !f) {
            PyErr_SetString(PyExc_AttributeError, ("'" + r.type + "' record has no field '" + name + "'").c_str());
            throw py::error_already_set();
        }
    }
    r.fields[py::str(name)] = convert_for_field(r.schema, f, v);
}

// A structured field may be given as a nested mapping: it becomes a record
// of the field's type. Records and other values are kept as they are.
py::object convert_for_field(const std::shared_ptr<const soap::schema>& s, const soap::field_def* f, py::handle v) {
    if (!f) return py::reinterpret_borrow<py::object>(v);
    auto one = [&](py::handle item) -> py::object {
        if (f->kind == soap::leaf::record && PyDict_Check(item.ptr())) {
            py::object rec = new_record(s, f->type);
            auto& r = rec.cast<record_obj&>();
            for (auto [k, val] : py::reinterpret_borrow<py::dict>(item)) set_field(r, py::str(k), val);
            return rec;
        }
        return py::reinterpret_borrow<py::object>(item);
    };
    if (f->list && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) {
        py::list out;
        for (py::handle item : v) out.append(one(item));
        return out;
    }
    return one(v);
}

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
        for (const auto& [name, child] : v.fields) r.fields[py::str(name)] = to_python(child, s);
        return rec;
    }
    }
    return py::none();
}

soap::value to_native(py::handle v, int depth = 0) {
    if (depth > max_request_depth) pyglue::raise_value_error("request nested too deeply");
    PyObject* o = v.ptr();
    if (v.is_none()) return {};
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
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return soap::value::text(py::str(v));
        return soap::value::integer(n);
    }
    if (PyFloat_Check(o)) return soap::value::real(PyFloat_AsDouble(o));
    if (PyUnicode_Check(o)) return soap::value::text(v.cast<std::string>());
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
    if (PyBytes_Check(o) || PyByteArray_Check(o)) pyglue::raise_type_error("a request field cannot take bytes");
    return soap::value::text(py::str(v));
}

// The conversion of records into plain mappings: new dicts and lists all
// the way down; other values as they are.
py::object to_plain(py::handle v) {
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

void init_record(py::module_& m) {
    py::class_<record_obj>(m, "Record")
        .def("__getattr__",
             [](record_obj& r, const std::string& name) -> py::object {
                 py::str key(name);
                 if (r.fields.contains(key)) return r.fields[key];
                 std::string what = r.type.empty() ? "record" : "'" + r.type + "' record";
                 PyErr_SetString(PyExc_AttributeError, (what + " has no field '" + name + "'").c_str());
                 throw py::error_already_set();
             })
        .def("__setattr__", [](record_obj& r, const std::string& name, py::object v) { set_field(r, name, v); })
        .def("__getitem__",
             [](record_obj& r, py::object key) -> py::object {
                 if (r.fields.contains(key)) return r.fields[key];
                 PyErr_SetObject(PyExc_KeyError, key.ptr());
                 throw py::error_already_set();
             })
        .def("__setitem__", [](record_obj& r, const std::string& name, py::object v) { set_field(r, name, v); })
        .def("__contains__", [](record_obj& r, py::object key) { return r.fields.contains(key); })
        .def("__iter__", [](record_obj& r) { return py::iter(r.fields); })
        .def("__len__", [](record_obj& r) { return r.fields.size(); })
        .def("__eq__",
             [](record_obj& r, py::object other) -> py::object {
                 if (!py::isinstance<record_obj>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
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
    py::setattr(m.attr("Record"), "__hash__", py::none());
    m.def("to_plain", &to_plain, arg("obj"),
          "Turns records (and the lists and mappings around them) into plain dicts and lists.");
}

// ---- device and service objects -------------------------------------------

struct device_obj {
    std::shared_ptr<soap::device> dev;
};

struct service_obj {
    std::shared_ptr<soap::device> dev;
    std::string name;
    std::string address;
};

std::optional<std::string> optional_text(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return py::str(v).cast<std::string>();
}

py::object make_service(device_obj& d, const char* name) {
    return py::cast(service_obj{d.dev, name, d.dev->address(name)});
}

const soap::operation_def& find_operation(const service_obj& s, const std::string& op) {
    const soap::service_def* svc = s.dev->description().service(s.name);
    const soap::operation_def* found = svc ? svc->find(op) : nullptr;
    if (!found) {
        PyErr_SetString(PyExc_AttributeError, ("the " + s.name + " service has no operation '" + op + "'").c_str());
        throw py::error_already_set();
    }
    return *found;
}

py::object call_operation(const service_obj& s, const std::string& op, py::handle request) {
    find_operation(s, op);
    std::optional<soap::value> req;
    if (!request.is_none()) req = to_native(request);
    soap::value result = soap_step([&](const quorvi::http::cancel_check& cancelled) {
        return s.dev->call(s.name, s.address, op, req ? &*req : nullptr, cancelled);
    });
    // Records share the device's description, which outlives them.
    std::shared_ptr<const soap::schema> schema(s.dev, &s.dev->description());
    return to_python(result, schema);
}

void init_soap_objects(py::module_& m) {
    py::class_<device_obj>(m, "OnvifDevice")
        .def(py::init([](py::object ip_address, py::object port, py::object user_name, py::object password,
                         py::object wsdl_dir) {
                 std::string host = py::str(ip_address);
                 std::string port_text = py::str(port);
                 auto user = optional_text(user_name);
                 auto pass = optional_text(password);
                 std::string dir = py::str(wsdl_dir);
                 std::shared_ptr<const soap::schema> schema;
                 // A description that cannot be read is soap::schema_error: SoapClientError.
                 schema = soap::schema::load(dir);
                 auto dev = soap_step([&](const quorvi::http::cancel_check& cancelled) {
                     return std::make_shared<soap::device>(host, port_text, user, pass, schema, cancelled);
                 });
                 return device_obj{std::move(dev)};
             }),
             arg("ip_address"), arg("port"), arg("user_name"), arg("password"), arg("wsdl_dir"))
        .def("create_devicemgmt_service", [](device_obj& d) { return make_service(d, "devicemgmt"); })
        .def("create_media_service", [](device_obj& d) { return make_service(d, "media"); })
        .def("create_media2_service", [](device_obj& d) { return make_service(d, "media2"); })
        .def("create_ptz_service", [](device_obj& d) { return make_service(d, "ptz"); });

    py::class_<service_obj>(m, "OnvifService")
        .def_property_readonly("service_name", [](const service_obj& s) { return s.name; })
        .def(
            "create_type",
            [](const service_obj& s, const std::string& op) {
                const auto& def = find_operation(s, op);
                std::shared_ptr<const soap::schema> schema(s.dev, &s.dev->description());
                return new_record(schema, def.input);
            },
            arg("name"))
        .def("__getattr__", [](py::object self, const std::string& op) -> py::object {
            const auto& s = self.cast<const service_obj&>();
            find_operation(s, op);
            return py::cpp_function(
                [self, op](py::object request) { return call_operation(self.cast<const service_obj&>(), op, request); },
                py::name(op.c_str()), arg("request") = py::none());
        });
}

// ---- plain Python classes with C++ methods ---------------------------------

template <class F, class... Extra>
py::object method(const char* name, F&& f, Extra&&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), arg("self"), std::forward<Extra>(extra)...);
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
}

py::object make_class(py::module_& m, const char* name, py::dict members) {
    members["__module__"] = py::str(module_name);
    members["__qualname__"] = py::str(name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::make_tuple(), members);
    m.attr(name) = cls;
    return cls;
}

// ---- Lenslink --------------------------------------------------------------

// Runs `attempt`; a SoapClientError gives nullopt, every other error passes.
template <class F>
std::optional<py::object> catching_soap(F&& attempt) {
    try {
        return attempt();
    } catch (py::error_already_set& e) {
        if (is_soap_error(e)) return std::nullopt;
        throw;
    }
}

py::object camera(py::handle self) { return self.attr("_onvif_camera"); }

// dict(to_plain(result))["Uri"], as the host would write it.
py::object uri_of_media_uri(py::handle result) {
    py::object plain = module_attr("to_plain")(result);
    py::dict d = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(plain);
    return d[py::str("Uri")];
}

py::object request(py::handle service, const char* op) { return service.attr("create_type")(op); }

// Obtains a service object from the device object, makes the request for
// `op` with `fields` set in order, and sends it.
py::object send_request(py::handle self, const char* factory, const char* op,
                        std::initializer_list<std::pair<const char*, py::object>> fields) {
    py::object service = camera(self).attr(factory)();
    py::object req = request(service, op);
    for (const auto& [name, value] : fields) req.attr(name) = value;
    return service.attr(op)(req);
}

void init_lenslink(py::module_& m) {
    py::dict members;
    // Not named "__init__": pybind11 treats a function of that name as a constructor.
    members["__init__"] = method(
        "_lenslink_init",
        [](py::object self, py::object ip_address, py::object port, py::object user_name, py::object password) {
            py::object path = py::module_::import("os").attr("path");
            py::object here = path.attr("dirname")(path.attr("abspath")(self_module().attr("__file__")));
            self.attr("_wsdl_dir_path") = path.attr("join")(here, "wsdl");
            self.attr("_onvif_camera") =
                module_attr("OnvifDevice")(ip_address, port, user_name, password, self.attr("_wsdl_dir_path"));
        },
        arg("ip_address"), arg("port"), arg("user_name"), arg("password"));

    members["get_hostname"] = method("get_hostname", [](py::object self) {
        return camera(self).attr("create_devicemgmt_service")().attr("GetHostname")();
    });
    members["get_device_information"] = method("get_device_information", [](py::object self) {
        return camera(self).attr("create_devicemgmt_service")().attr("GetDeviceInformation")();
    });
    members["get_profile_tokens"] = method("get_profile_tokens", [](py::object self) -> py::object {
        for (const char* factory : {"create_media2_service", "create_media_service"}) {
            auto tokens = catching_soap([&]() -> py::object {
                py::object profiles = camera(self).attr(factory)().attr("GetProfiles")();
                py::list out;
                for (py::handle p : profiles) out.append(p.attr("token"));
                return out;
            });
            if (tokens) return *tokens;
        }
        return py::list();
    });
    members["validate_rtsp_url"] = method(
        "validate_rtsp_url",
        [](py::object, py::object url) {
            py::object match = py::module_::import("re").attr("match")("^rtsp://[a-zA-Z0-9.]?", url);
            return py::bool_(!match.is_none());
        },
        arg("url"));
    members["_get_streaming_uri_ver20"] = method(
        "_get_streaming_uri_ver20",
        [](py::object, py::object media_service, py::object profile_token) {
            py::object req = request(media_service, "GetStreamUri");
            req.attr("ProfileToken") = profile_token;
            req.attr("Protocol") = "RTSP";
            return media_service.attr("GetStreamUri")(req);
        },
        arg("media_service"), arg("profile_token"));
    members["_get_streaming_uri_ver10"] = method(
        "_get_streaming_uri_ver10",
        [](py::object, py::object media_service, py::object profile_token) {
            py::object req = request(media_service, "GetStreamUri");
            req.attr("ProfileToken") = profile_token;
            py::dict transport;
            transport["Protocol"] = "RTSP";
            py::dict setup;
            setup["Stream"] = "RTP-Unicast";
            setup["Transport"] = transport;
            req.attr("StreamSetup") = setup;
            return uri_of_media_uri(media_service.attr("GetStreamUri")(req));
        },
        arg("media_service"), arg("profile_token"));
    members["get_streaming_uri"] = method(
        "get_streaming_uri",
        [](py::object self, py::object profile_token) -> py::object {
            const std::pair<const char*, const char*> attempts[] = {
                {"create_media2_service", "_get_streaming_uri_ver20"},
                {"create_media_service", "_get_streaming_uri_ver10"}};
            for (auto [factory, step] : attempts) {
                auto uri = catching_soap([&]() -> py::object {
                    py::object service = camera(self).attr(factory)();
                    py::object value = self.attr(step)(service, profile_token);
                    if (py::bool_(self.attr("validate_rtsp_url")(py::str(value)))) return value;
                    return py::reinterpret_borrow<py::object>(Py_Ellipsis);
                });
                if (uri && !uri->is(py::ellipsis())) return *uri;
            }
            return py::none();
        },
        arg("profile_token"));

    // Snapshots and video encoder configuration.
    members["get_snapshot_uri"] = method(
        "get_snapshot_uri",
        [](py::object self, py::object profile_token) -> py::object {
            auto v20 = catching_soap([&]() -> py::object {
                return send_request(self, "create_media2_service", "GetSnapshotUri", {{"ProfileToken", profile_token}});
            });
            if (v20) return *v20;
            auto v10 = catching_soap([&]() -> py::object {
                return uri_of_media_uri(
                    send_request(self, "create_media_service", "GetSnapshotUri", {{"ProfileToken", profile_token}}));
            });
            return v10 ? *v10 : py::none();
        },
        arg("profile_token"));
    members["get_snapshot"] = method(
        "get_snapshot",
        [](py::object, py::object snapshot_uri, py::object user_name, py::object password) -> py::object {
            try {
                if (!PyUnicode_Check(snapshot_uri.ptr()) || !PyUnicode_Check(user_name.ptr()) ||
                    !PyUnicode_Check(password.ptr()))
                    return py::none();
                std::string url = snapshot_uri.cast<std::string>();
                std::string credentials = user_name.cast<std::string>() + ":" + password.cast<std::string>();
                auto parts = quorvi::url::split(url);
                if (!parts || !(quorvi::url::iequals(parts->scheme, "http") || quorvi::url::iequals(parts->scheme, "https")))
                    return py::none();
                quorvi::http::request r;
                r.url = url;
                r.headers.push_back("Authorization: Basic " + quorvi::crypto::base64_encode(credentials));
                r.timeout = std::chrono::seconds(10);
                r.max_body = 32u << 20;
                auto body = pyglue::without_gil([&](pyglue::signal_poll& poll) -> std::optional<std::string> {
                    try {
                        auto answer = quorvi::http::perform(r, [&poll] { return poll(); });
                        if (answer.status < 200 || answer.status > 299) return std::nullopt;
                        return std::move(answer.body);
                    } catch (const quorvi::http::error&) {
                        return std::nullopt;
                    }
                });
                if (!body) return py::none();
                return py::bytes(*body);
            } catch (py::error_already_set& e) {
                if (pyglue::is_ordinary(e)) return py::none();
                throw;
            } catch (const std::exception&) {
                return py::none();
            }
        },
        arg("snapshot_uri"), arg("user_name"), arg("password"));
    members["get_video_encoder_configurations"] =
        method("get_video_encoder_configurations", [](py::object self) -> py::object {
            auto confs = catching_soap([&]() -> py::object {
                return camera(self).attr("create_media_service")().attr("GetVideoEncoderConfigurations")();
            });
            return confs ? *confs : py::list();
        });
    members["get_video_encoder_configuration"] = method(
        "get_video_encoder_configuration",
        [](py::object self, py::object token) -> py::object {
            auto conf = catching_soap([&]() -> py::object {
                return send_request(self, "create_media_service", "GetVideoEncoderConfiguration",
                                    {{"ConfigurationToken", token}});
            });
            return conf ? *conf : py::none();
        },
        arg("video_encoder_configuration_token"));
    members["set_video_encoder_configuration"] = method(
        "set_video_encoder_configuration",
        [](py::object self, py::object configuration) {
            catching_soap([&]() -> py::object {
                return send_request(self, "create_media_service", "SetVideoEncoderConfiguration",
                                    {{"Configuration", configuration}, {"ForcePersistence", py::bool_(true)}});
            });
        },
        arg("video_encoder_configuration"));

    // PTZ.
    members["get_ptz_configuration_token"] = method(
        "get_ptz_configuration_token",
        [](py::object self, py::object profile_token) -> py::object {
            auto token = catching_soap([&]() -> py::object {
                py::object profile =
                    send_request(self, "create_media_service", "GetProfile", {{"ProfileToken", profile_token}});
                if (!py::hasattr(profile, "PTZConfiguration")) return py::none();
                return profile.attr("PTZConfiguration").attr("token");
            });
            return token ? *token : py::none();
        },
        arg("profile_token"));
    members["_move"] = method(
        "_move",
        [](py::object self, py::object profile_token, py::object pan_velocity, py::object tilt_velocity,
           py::object zoom_velocity) {
            catching_soap([&]() -> py::object {
                py::object configuration_token = self.attr("get_ptz_configuration_token")(profile_token);
                py::object ptz = camera(self).attr("create_ptz_service")();
                py::object req = request(ptz, "GetStatus");
                req.attr("ProfileToken") = profile_token;
                py::object status = ptz.attr("GetStatus")(req);

                req = request(ptz, "GetConfigurationOptions");
                req.attr("ConfigurationToken") = configuration_token;
                py::object options = ptz.attr("GetConfigurationOptions")(req);

                py::object move = request(ptz, "ContinuousMove");
                move.attr("ProfileToken") = profile_token;
                // Each value is read before its target is looked up.
                py::object v = status.attr("Position");
                move.attr("Velocity") = v;
                v = options.attr("Spaces").attr("ContinuousPanTiltVelocitySpace")[py::int_(0)].attr("URI");
                move.attr("Velocity").attr("PanTilt").attr("space") = v;
                v = options.attr("Spaces").attr("ContinuousZoomVelocitySpace")[py::int_(0)].attr("URI");
                move.attr("Velocity").attr("Zoom").attr("space") = v;
                move.attr("Velocity").attr("PanTilt").attr("x") = pan_velocity;
                move.attr("Velocity").attr("PanTilt").attr("y") = tilt_velocity;
                move.attr("Velocity").attr("Zoom").attr("x") = zoom_velocity;
                ptz.attr("ContinuousMove")(move);
                return py::none();
            });
        },
        arg("profile_token"), arg("pan_velocity") = 0.0, arg("tilt_velocity") = 0.0, arg("zoom_velocity") = 0.0);
    for (auto [name, axis] : {std::pair{"move_pan", "pan_velocity"},
                              {"move_tilt", "tilt_velocity"},
                              {"move_zoom", "zoom_velocity"}}) {
        std::string keyword = axis;
        members[name] = method(
            name,
            [keyword](py::object self, py::object profile_token, py::object velocity) {
                py::dict kwargs;
                kwargs[py::str(keyword)] = velocity;
                self.attr("_move")(profile_token, **kwargs);
            },
            arg("profile_token"), arg("velocity"));
    }
    members["goto_home_position"] = method(
        "goto_home_position",
        [](py::object self, py::object profile_token) {
            catching_soap([&]() -> py::object {
                return send_request(self, "create_ptz_service", "GotoHomePosition", {{"ProfileToken", profile_token}});
            });
        },
        arg("profile_token"));
    members["stop_ptz"] = method(
        "stop_ptz",
        [](py::object self, py::object profile_token) {
            catching_soap([&]() -> py::object {
                return send_request(self, "create_ptz_service", "Stop",
                                    {{"ProfileToken", profile_token},
                                     {"PanTilt", py::bool_(true)},
                                     {"Zoom", py::bool_(true)}});
            });
        },
        arg("profile_token"));
    make_class(m, "Lenslink", members);
}


// ---- WS-Discovery ------------------------------------------------------------

struct qname_obj {
    std::string ns;
    std::string local;
};

struct engine_obj {
    std::unique_ptr<quorvi::wsd::engine> engine = std::make_unique<quorvi::wsd::engine>();
};

struct discovered_obj {
    quorvi::wsd::service service;
};

py::list text_list(const std::vector<std::string>& items) {
    py::list out;
    for (const auto& i : items) out.append(py::str(i));
    return out;
}

void init_discovery_engine(py::module_& m) {
    py::class_<qname_obj>(m, "QName")
        .def(py::init([](std::string ns, std::string local) { return qname_obj{std::move(ns), std::move(local)}; }),
             arg("namespace"), arg("localname"))
        .def_property_readonly("namespace", [](const qname_obj& q) { return q.ns; })
        .def_property_readonly("localname", [](const qname_obj& q) { return q.local; })
        .def("__eq__",
             [](const qname_obj& q, py::object other) -> py::object {
                 if (!py::isinstance<qname_obj>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto& o = other.cast<const qname_obj&>();
                 return py::bool_(q.ns == o.ns && q.local == o.local);
             })
        .def("__hash__", [](const qname_obj& q) { return py::hash(py::make_tuple(q.ns, q.local)); })
        .def("__repr__", [](const qname_obj& q) { return "QName('{" + q.ns + "}" + q.local + "')"; });

    py::class_<discovered_obj>(m, "DiscoveredService")
        .def("get_x_addrs", [](const discovered_obj& d) { return text_list(d.service.xaddrs); })
        .def("get_types", [](const discovered_obj& d) { return text_list(d.service.types); })
        .def("get_scopes", [](const discovered_obj& d) { return text_list(d.service.scopes); })
        .def("get_epr", [](const discovered_obj& d) { return d.service.epr; })
        .def("__repr__", [](const discovered_obj& d) { return "<DiscoveredService " + d.service.epr + ">"; });

    // The engine's thread never touches Python objects; dropping the engine
    // stops it quietly.
    py::class_<engine_obj>(m, "WsDiscoveryEngine")
        .def(py::init<>())
        .def("start",
             [](engine_obj& e) { e.engine->start(); })
        .def("stop", [](engine_obj& e) { pyglue::without_gil([&](pyglue::signal_poll&) { e.engine->stop(); }); })
        .def(
            "search_services",
            [](engine_obj& e, py::iterable types) {
                std::vector<quorvi::wsd::qname> wanted;
                for (py::handle t : types) {
                    const auto& q = t.cast<const qname_obj&>();
                    wanted.push_back({q.ns, q.local});
                }
                if (!e.engine->running()) pyglue::raise_runtime_error("the discovery engine is not running");
                auto found = pyglue::without_gil([&](pyglue::signal_poll& poll) {
                    return e.engine->search(wanted, [&poll] { return poll(); });
                });
                py::list out;
                for (auto& s : found) out.append(discovered_obj{std::move(s)});
                return out;
            },
            arg("types"));
}

void assert_engine(py::handle self) {
    bool optimized = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() > 0;
    if (!optimized && !py::bool_(self.attr("_wsd"))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

void init_discovery_client(py::module_& m) {
    // SocketAddressIn is a real data class, made by the host's decorator.
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__module__"] = py::str(module_name);
    ns["__post_init__"] = method("__post_init__", [](py::object self) {
        if (self.attr("port").is_none()) self.attr("port") = 80;
    });
    py::list fields;
    fields.append(py::make_tuple("ip_address", builtins.attr("str")));
    fields.append(py::make_tuple("port", builtins.attr("int")));
    py::dict kwargs;
    kwargs["namespace"] = ns;
    m.attr("SocketAddressIn") = dataclasses.attr("make_dataclass")("SocketAddressIn", fields, **kwargs);

    py::dict members;
    members["NVT_NAMESPACE"] = "http://www.onvif.org/ver10/network/wsdl";
    members["NVT_LOCALNAME"] = "NetworkVideoTransmitter";
    members["__init__"] = method("_wsdiscovery_client_init", [](py::object self) {
        self.attr("_service_type") = module_attr("QName")(self.attr("NVT_NAMESPACE"), self.attr("NVT_LOCALNAME"));
        self.attr("_wsd") = module_attr("WsDiscoveryEngine")();
        self.attr("_wsd").attr("start")();
    });
    members["search"] = method("search", [](py::object self) {
        assert_engine(self);
        py::list result;
        py::list types;
        types.append(self.attr("_service_type"));
        py::object services = self.attr("_wsd").attr("search_services")(types);
        py::object urlparse = py::module_::import("urllib.parse").attr("urlparse");
        py::object ipv4 = py::module_::import("ipaddress").attr("IPv4Address");
        for (py::handle service : services) {
            for (py::handle xaddr : service.attr("get_x_addrs")()) {
                py::object parsed = urlparse(xaddr);  // its error ends the search
                try {
                    py::object host = parsed.attr("hostname");
                    ipv4(host);
                    py::object port = parsed.attr("port");
                    result.append(module_attr("SocketAddressIn")(host, port));
                } catch (py::error_already_set& e) {
                    if (!pyglue::is_ordinary(e)) throw;
                }
            }
        }
        return result;
    });
    members["dispose"] = method("dispose", [](py::object self) {
        assert_engine(self);
        self.attr("_wsd").attr("stop")();
        self.attr("_wsd") = py::none();
    });
    make_class(m, "WsDiscoveryClient", members);
}

}  // namespace

PYBIND11_MODULE(lenslink, m) {
    m.doc() = "ONVIF device client: WS-Discovery of cameras and the operations on one camera.";
    pyglue::register_error_translators(m);
    py::object error = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("onvif.lenslink.SoapClientError",
                                  "The SOAP client's one error: transport failures, time-outs, HTTP errors, SOAP "
                                  "faults, unparsable answers and services the device does not offer.",
                                  PyExc_Exception, nullptr));
    if (!error) throw py::error_already_set();
    m.attr("SoapClientError") = error;
    init_record(m);
    init_soap_objects(m);
    init_lenslink(m);
    init_discovery_engine(m);
    init_discovery_client(m);
}
