// The captive portal's binding: the application object, its handlers over
// the Wayline and the store, the listener threads and the delayed exit.
#include "quorvi/portal.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "c_text.hpp"
#include "module_setup.hpp"
#include "quorvi/sqlite.hpp"
#include "waits.hpp"
#include "wayline.hpp"

namespace wayline {

// The portal's Python work runs only on its listener threads, which are
// Python threads (the library's threads hand requests over to them). The
// gate counts that work. Forms take turns for their store step (the pair is
// one transaction; the turn also orders the exit each schedules), and the
// delayed exit takes the turn for good before it ends the process, so it
// never ends it inside a store step. At the interpreter's exit the gate
// closes before the interpreter finalizes: later requests get 503 without
// touching Python, and the exit waits for a store step in progress (it ends
// within the store's lock wait) and briefly for other work.
struct python_gate {
    std::mutex m;
    std::condition_variable changed;
    int pages = 0;         // page and report work inside
    bool storing = false;  // a store step, or the process's end, holds the turn
    int ending = 0;        // ends of the process waiting for the turn, which go first
    bool closed = false;

    bool enter_page() {
        std::lock_guard lock(m);
        if (closed) return false;
        ++pages;
        return true;
    }
    void leave_page() {
        std::lock_guard lock(m);
        --pages;
        changed.notify_all();
    }
    // Waits for the turn; false once the gate has closed.
    bool enter_store() {
        std::unique_lock lock(m);
        changed.wait(lock, [this] { return closed || (!storing && ending == 0); });
        if (closed) return false;
        storing = true;
        return true;
    }
    void leave_store() {
        std::lock_guard lock(m);
        storing = false;
        changed.notify_all();
    }
    // The turn for the end of the process: waits until `deadline` for the
    // store step in progress, polling `stop` (without the lock held); true
    // when it holds the turn. Later store steps wait meanwhile. A stopped
    // wait never takes it: its caller raises and would not give it back.
    template <class Stop>
    bool enter_end(std::chrono::steady_clock::time_point deadline, Stop&& stop) {
        std::unique_lock lock(m);
        ++ending;
        bool stopped = false;
        while (storing) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            lock.unlock();
            stopped = stop();
            lock.lock();
            if (stopped) break;
            changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
        }
        --ending;
        if (storing || stopped) {
            changed.notify_all();
            return false;
        }
        storing = true;
        return true;
    }
    void close() {
        std::unique_lock lock(m);
        closed = true;
        changed.notify_all();
        auto brief = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (storing || (pages != 0 && std::chrono::steady_clock::now() < brief)) {
            if (storing)
                changed.wait(lock);
            else
                changed.wait_until(lock, brief);
        }
    }
};

namespace {

namespace portal = quorvi::portal;

// Made anew in a forked child: what the parent's threads held or counted
// there never ends in the child, which has none of them. The parent's copy
// is left as it is (its mutex may be locked).
python_gate* current_gate = new python_gate;  // outlives every thread of the process

python_gate& gate() { return *current_gate; }

void renew_gate_in_child() { current_gate = new python_gate; }

class page_pass {
public:
    page_pass() {
        if (!gate_.enter_page()) throw portal::unavailable("interpreter exiting");
    }
    ~page_pass() { gate_.leave_page(); }
    page_pass(const page_pass&) = delete;
    page_pass& operator=(const page_pass&) = delete;

private:
    python_gate& gate_ = gate();
};

class store_turn {
public:
    store_turn() {
        if (!gate_.enter_store()) throw portal::unavailable("interpreter exiting");
    }
    ~store_turn() { gate_.leave_store(); }
    store_turn(const store_turn&) = delete;
    store_turn& operator=(const store_turn&) = delete;

private:
    python_gate& gate_ = gate();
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

// Every Python call of a page (and of its error's log) goes through
// call_or_park: the exit waits for a page only briefly, and a page still
// inside Python when the interpreter finalizes is parked there rather than
// unwound through our frames.
template <class... Args>
py::object call(py::handle f, Args&&... args) {
    return pyglue::waiting_call(f, std::forward<Args>(args)...);
}

// Prints a handler's Python error with its traceback on standard error, as
// the framework would log it; never into the answer.
void log_request_error(py::error_already_set& e, const char* where) {
    try {
        py::object err = py::module_::import("sys").attr("stderr");
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        call(err.attr("write"), py::str("Exception on ") + py::str(where) + py::str("\n"));
        py::object traceback = call(py::module_::import("builtins").attr("__import__"), "traceback");
        call(traceback.attr("print_exception"), e.type(), e.value(), trace, py::none(), err);
    } catch (py::error_already_set&) {
    }
}

py::str form_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::string text_of(py::handle value) {
    return call(reinterpret_cast<PyObject*>(&PyUnicode_Type), value).cast<std::string>();
}

std::vector<portal::network_view> read_networks(const python_refs& refs) {
    std::vector<portal::network_view> out;
    py::object getattr = py::module_::import("builtins").attr("getattr");
    py::object networks = call(getattr, refs.self, "networks");
    py::list items = call(reinterpret_cast<PyObject*>(&PyList_Type), networks);
    for (py::handle item : items) {
        portal::network_view view;
        py::object get = call(getattr, item, "get", py::none());
        if (!get.is_none()) {
            py::object ssid = call(get, "ssid", py::none());
            py::object signal = call(get, "signal", py::none());
            if (!ssid.is_none()) view.ssid = text_of(ssid);
            if (!signal.is_none()) view.signal = text_of(signal);
            view.encrypted = pyglue::truthy(
                call(reinterpret_cast<PyObject*>(&PyBool_Type), call(get, "encrypted", false)));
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
        page_pass pass;
        pyglue::gil_acquire gil;
        try {
            return read_networks(*refs);
        } catch (py::error_already_set& e) {
            log_request_error(e, "page request");
            throw portal::handled_error("networks");
        }
    };
    on.store = [refs](const std::string& ssid, const std::string& password) {
        store_turn turn;
        pyglue::gil_acquire gil;
        try {
            // Both settings or neither.
            py::dict pair;
            pair["wifi_ssid"] = form_text(ssid);
            pair["wifi_password"] = form_text(password);
            refs->db.attr("_set_settings")(pair);
            refs->self.attr("_schedule_reboot")();
        } catch (py::error_already_set& e) {
            log_request_error(e, "/configure [POST]");
            throw portal::handled_error("store");
        }
    };
    on.report = [](const std::string& what) {
        page_pass pass;
        pyglue::gil_acquire gil;
        try {
            call(py::module_::import("sys").attr("stderr").attr("write"),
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

final_store_turn::final_store_turn() : gate_(&gate()) {
    // A store step ends within the store's lock wait (plus its exit's
    // scheduling); one that overstays it is not waited for.
    const auto bound = std::chrono::milliseconds(quorvi::sqlite::options{}.busy_timeout_ms + 1000);
    held_ = pyglue::without_gil([&](pyglue::signal_poll& poll) {
        return gate_->enter_end(std::chrono::steady_clock::now() + bound, poll);
    });
}

final_store_turn::~final_store_turn() {
    if (held_) gate_->leave_store();
}

void register_portal(py::module_& m, wayline_class& cls) {
    static const bool renewed_at_fork = pthread_atfork(nullptr, nullptr, renew_gate_in_child) == 0;
    if (!renewed_at_fork) pyglue::raise_runtime_error("cannot register the portal's fork handler");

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
