// The captive portal's binding: the application object, its handlers over
// the Wayline and the store, the listener threads and the delayed exit.
#include "quorvi/portal.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "c_text.hpp"
#include "module_setup.hpp"
#include "waits.hpp"
#include "wayline.hpp"

namespace wayline {

namespace {

namespace portal = quorvi::portal;

// The portal's Python work runs only on its listener threads, which are
// Python threads (the library's threads hand requests over to them). At
// the interpreter's exit the gate closes before the interpreter finalizes:
// later requests get 503 without touching Python, and the exit waits for the
// work already inside (a store step ends within the store's lock wait), so
// no form is lost half stored.
struct python_gate {
    std::mutex m;
    std::condition_variable idle;
    int active = 0;
    bool closed = false;

    bool enter() {
        std::lock_guard lock(m);
        if (closed) return false;
        ++active;
        return true;
    }
    void leave() {
        std::lock_guard lock(m);
        --active;
        idle.notify_all();
    }
    void close() {
        std::unique_lock lock(m);
        closed = true;
        idle.wait(lock, [this] { return active == 0; });
    }
};

python_gate& gate() {
    static auto* g = new python_gate;  // outlives every thread of the process
    return *g;
}

class gate_pass {
public:
    gate_pass() {
        if (!gate().enter()) throw portal::unavailable("interpreter exiting");
    }
    ~gate_pass() { gate().leave(); }
    gate_pass(const gate_pass&) = delete;
    gate_pass& operator=(const gate_pass&) = delete;
};

void close_gate_at_exit() {
    static bool registered = false;
    if (registered) return;
    py::cpp_function close([] {
        pyglue::gil_release release;
        gate().close();
    });
    py::module_::import("atexit").attr("register")(close);
    registered = true;
}

// The Python objects a portal's handlers use; released with the GIL held.
struct python_refs {
    py::object self;
    py::object db;
    ~python_refs() {
        if (!Py_IsInitialized()) {
            self.release();
            db.release();
            return;
        }
        pyglue::gil_acquire gil;
        self = py::object();
        db = py::object();
    }
};

// Prints a handler's Python error with its traceback on standard error, as
// the framework would log it; never into the answer.
void log_request_error(py::error_already_set& e, const char* where) {
    try {
        py::object err = py::module_::import("sys").attr("stderr");
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        err.attr("write")(py::str("Exception on ") + py::str(where) + py::str("\n"));
        py::module_::import("traceback")
            .attr("print_exception")(e.type(), e.value(), trace, py::arg("file") = err);
    } catch (py::error_already_set&) {
    }
}

py::str form_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::vector<portal::network_view> read_networks(const python_refs& refs) {
    std::vector<portal::network_view> out;
    py::object networks = refs.self.attr("networks");
    for (py::handle item : networks) {
        portal::network_view view;
        py::object get = py::getattr(item, "get", py::none());
        if (!get.is_none()) {
            py::object ssid = get("ssid", py::none());
            py::object signal = get("signal", py::none());
            if (!ssid.is_none()) view.ssid = py::str(ssid).cast<std::string>();
            if (!signal.is_none()) view.signal = py::str(signal).cast<std::string>();
            view.encrypted = pyglue::truthy(get("encrypted", false));
        }
        out.push_back(std::move(view));
    }
    return out;
}

struct portal_app {
    std::string import_name;
    std::shared_ptr<portal::application> app = std::make_shared<portal::application>();
};

void setup_flask_routes(py::object self, py::object app, py::object db) {
    auto& target = app.cast<portal_app&>();
    auto refs = std::make_shared<python_refs>();
    refs->self = self;
    refs->db = db;
    auto& on = target.app->on;
    // On Linux the portal serves this machine and the hotspot's own clients only.
    target.app->hotspot_only = system_name() == "linux";
    on.networks = [refs] {
        gate_pass pass;
        pyglue::gil_acquire gil;
        try {
            return read_networks(*refs);
        } catch (py::error_already_set& e) {
            log_request_error(e, "page request");
            throw portal::handled_error("networks");
        }
    };
    on.store = [refs](const std::string& ssid, const std::string& password) {
        gate_pass pass;
        pyglue::gil_acquire gil;
        try {
            refs->db.attr("set")("wifi_ssid", form_text(ssid));
            refs->db.attr("set")("wifi_password", form_text(password));
            refs->self.attr("_schedule_reboot")();
        } catch (py::error_already_set& e) {
            log_request_error(e, "/configure [POST]");
            throw portal::handled_error("store");
        }
    };
    on.report = [](const std::string& what) {
        gate_pass pass;
        pyglue::gil_acquire gil;
        try {
            py::module_::import("sys").attr("stderr").attr("write")(
                py::str("Captive portal error: " + what + "\n"));
        } catch (py::error_already_set&) {
        }
    };
}

// A listener thread: serves and runs the handlers' Python work.
void serve(const std::shared_ptr<portal::application>& app, const char* host, int port) {
    auto server = std::make_unique<portal::listener>(app);
    int err = 0;
    {
        pyglue::gil_release release;
        err = server->bind(host, port);
        if (err == 0) err = server->serve();
    }
    if (err != 0) pyglue::raise_os_error(err);
}

void start_thread(const py::module_& threading, py::cpp_function body) {
    py::object thread = threading.attr("Thread")(py::arg("target") = body);
    thread.attr("daemon") = true;
    pyglue::waiting_call(thread.attr("start"));
}

void run_flask_in_threads(py::object /*self*/, py::object app) {
    py::module_ threading = py::module_::import("threading");
    auto shared = app.cast<portal_app&>().app;
    close_gate_at_exit();
    start_thread(threading,
                 py::cpp_function([shared] { serve(shared, "0.0.0.0", 80); }, py::name("run_http")));
    start_thread(threading,
                 py::cpp_function([shared] { serve(shared, "0.0.0.0", 443); }, py::name("run_https")));
}

void start_captive_portal(py::object self) {
    py::object app = module_attr("_portal").attr("App")(module_name, "resources/templates");
    py::object db = module_attr("DB")();
    self.attr("_setup_flask_routes")(app, db);
    self.attr("_run_flask_in_threads")(app);
}

void schedule_reboot(py::object self) {
    py::module_ threading = py::module_::import("threading");
    start_thread(threading, py::cpp_function(
                                [self] {
                                    pyglue::waiting_call(py::module_::import("time").attr("sleep"), 5);
                                    self.attr("_stop_hotspot_and_exit")();
                                },
                                py::name("delayed_reboot")));
}

}  // namespace

void register_portal(py::module_& m, wayline_class& cls) {
    // The portal application type lives apart from the module's own names.
    py::module_ portal_mod = m.def_submodule("_portal", "The captive portal's application objects.");
    py::class_<portal_app>(portal_mod, "App", py::dynamic_attr())
        .def(py::init([](py::object import_name, py::object template_folder) {
                 portal_app app;
                 app.import_name = py::str(import_name).cast<std::string>();
                 py::object path = py::module_::import("os").attr("path");
                 py::object here = path.attr("dirname")(py::module_::import(module_name).attr("__file__"));
                 app.app->template_folder = pyglue::fs_path(path.attr("join")(here, template_folder));
                 return app;
             }),
             py::arg("import_name"), py::arg("template_folder"))
        .def_property_readonly("import_name", [](const portal_app& a) { return a.import_name; })
        .def_property_readonly("template_folder",
                               [](const portal_app& a) { return pyglue::fs_decode(a.app->template_folder); });

    using py::arg;
    cls.def("start_captive_portal", &start_captive_portal,
            "Starts the captive portal over the store on its two listener threads and returns.")
        .def("_setup_flask_routes", &setup_flask_routes, arg("app"), arg("db"),
             "Registers the portal's hook and routes on `app`.")
        .def("_schedule_reboot", &schedule_reboot,
             "Ends the process through the hotspot's stop in 5 seconds.")
        .def("_run_flask_in_threads", &run_flask_in_threads, arg("app"),
             "Starts the HTTP and HTTPS listener threads of `app`.");
}

}  // namespace wayline
