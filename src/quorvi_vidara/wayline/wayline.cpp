// quorvi_vidara.wayline: interface addresses, reachability probes, Wi-Fi
// scans, the access point, the captive portal and Wi-Fi provisioning behind
// the class Wayline.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "errors.hpp"
#include "process_glue.hpp"
#include "pyglue.hpp"
#include "quorvi/ascii.hpp"
#include "quorvi/netprobe.hpp"
#include "quorvi/portal.hpp"
#include "quorvi/wifi.hpp"

namespace {

namespace net = quorvi::net;
namespace wifi = quorvi::wifi;
namespace portal = quorvi::portal;
using pyglue::output;

const char* const module_name = "quorvi_vidara.wayline";
const char* const default_hotspot_ssid = "Quorvi Vidara";
// The hotspot password is a setting; this is its value when nothing is set.
const char* const password_setting = "QUORVI_HOTSPOT_PASSWORD";
const char* const default_hotspot_password = "40962751";
const char* const masked = "********";

struct wayline_state {};

std::string system_name() { return quorvi::ascii::lowered(pyglue::platform_system()); }

// Module-level names are looked up at each use, so tests can replace them.
py::object module_attr(const char* name) { return py::module_::import(module_name).attr(name); }

using pyglue::is_called_process_error;

// Checked run that captures standard output and decodes it strictly.
std::string run_captured(const py::list& args) {
    auto done = pyglue::run(args, true, output::capture_bytes, output::inherit);
    return done.stdout_obj.attr("decode")("utf-8").cast<std::string>();
}

void run_checked(const py::list& args) { pyglue::run(args, true, output::inherit, output::inherit); }

// Runs a command that carries the hotspot password; a CalledProcessError
// names the command with the password masked.
void run_checked_secret(const py::list& args, const py::object& secret_arg) {
    try {
        run_checked(args);
    } catch (py::error_already_set& e) {
        if (is_called_process_error(e)) {
            py::list cmd;
            for (py::handle a : args)
                cmd.append(a.is(secret_arg) ? py::object(py::str(masked))
                                            : py::reinterpret_borrow<py::object>(a));
            e.value().attr("cmd") = cmd;
        }
        throw;
    }
}

template <class Parse>
py::list scan(const py::list& args, Parse parse) {
    std::string text = run_captured(args);
    std::vector<wifi::network> networks;
    try {
        networks = parse(text);
    } catch (const wifi::parse_error& e) {
        pyglue::raise_native(e);
    }
    py::list out;
    for (const auto& n : networks) {
        py::dict record;
        auto put_ssid = [&] {
            if (n.ssid) record["ssid"] = py::str(*n.ssid);
        };
        auto put_signal = [&] {
            if (n.signal) record["signal"] = py::int_(*n.signal);
        };
        if (n.signal_first) {
            put_signal();
            put_ssid();
        } else {
            put_ssid();
            put_signal();
        }
        record["encrypted"] = py::bool_(n.encrypted);
        out.append(record);
    }
    return out;
}

// ---- Addresses and probes ------------------------------------------------

py::dict local_ipv4_addresses(py::object /*self*/) {
    // A failed listing is std::system_error: OSError from errno.
    net::interface_addresses found =
        pyglue::without_gil([](pyglue::signal_poll&) { return net::ipv4_addresses(); });
    py::dict out;
    for (const auto& [name, address] : found) out[py::str(name)] = py::str(address);
    return out;
}

py::object get_lan_ip(py::object self) {
    py::object addresses = self.attr("local_ipv4_addresses")();
    std::vector<std::string> names;
    std::vector<py::object> values;
    for (py::handle item : addresses.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        names.push_back(pair[0].cast<std::string>());
        values.push_back(pair[1]);
    }
    auto picked = net::pick_lan_interface(names);
    return picked ? values[*picked] : py::none();
}

// The address of a connect target as the host's socket module takes it.
in_addr socket_address(py::handle ip) {
    if (!PyUnicode_Check(ip.ptr()) && !PyBytes_Check(ip.ptr()) && !PyByteArray_Check(ip.ptr())) {
        pyglue::raise_type_error("str, bytes or bytearray expected, not " + pyglue::type_name(ip));
    }
    std::string host = PyUnicode_Check(ip.ptr())
                           ? ip.cast<std::string>()
                           : py::bytes(py::module_::import("builtins").attr("bytes")(ip)).cast<std::string>();
    in_addr addr{};
    if (host.empty()) {
        addr.s_addr = htonl(INADDR_ANY);
        return addr;
    }
    if (host == "<broadcast>") {
        addr.s_addr = htonl(INADDR_BROADCAST);
        return addr;
    }
    int rc = pyglue::without_gil([&](pyglue::signal_poll&) { return net::resolve_ipv4(host, addr); });
    if (rc != 0) {
        py::object gaierror = py::module_::import("socket").attr("gaierror");
        pyglue::raise(gaierror, gaierror(rc, ::gai_strerror(rc)));
    }
    return addr;
}

bool check_port_open(py::object /*self*/, py::object ip, py::object port) {
    in_addr addr = socket_address(ip);
    int number = pyglue::socket_port(port);
    int err = pyglue::without_gil([&](pyglue::signal_poll& poll) {
        return net::tcp_probe(addr, number, std::nullopt, poll.callback());
    });
    return err == 0;
}

bool check_internet_access(py::object /*self*/) {
    using namespace std::chrono_literals;
    for (const char* endpoint : {"8.8.8.8", "1.1.1.1"}) {
        in_addr addr{};
        ::inet_pton(AF_INET, endpoint, &addr);
        int err = 0;
        // A signal handler's error counts as the attempt's failure: an OSError
        // moves on to the next endpoint, any other ordinary error ends the
        // probe; an interrupt passes.
        try {
            err = pyglue::without_gil(
                [&](pyglue::signal_poll& poll) { return net::tcp_probe(addr, 53, 3000ms, poll.callback()); });
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_OSError)) continue;
            if (pyglue::is_ordinary(e)) return false;
            throw;
        }
        if (err == 0) return true;
    }
    return false;
}

// ---- Wi-Fi scans ---------------------------------------------------------

py::object scan_wifi_networks(py::object self) {
    std::string system = system_name();
    try {
        if (system == "linux") return self.attr("_scan_wifi_linux")();
        if (system == "darwin") return self.attr("_scan_wifi_mac")();
        if (system == "windows") return self.attr("_scan_wifi_windows")();
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    return py::list();
}

py::object scan_wifi_linux(py::object self) {
    try {
        return self.attr("_scan_wifi_linux_nmcli")();
    } catch (py::error_already_set& e) {
        if (!is_called_process_error(e)) throw;
    }
    try {
        return self.attr("_scan_wifi_linux_iwlist")();
    } catch (py::error_already_set& e) {
        if (!is_called_process_error(e)) throw;
    }
    return py::list();
}

py::list scan_wifi_linux_nmcli(py::object /*self*/) {
    return scan(pyglue::text_list({"nmcli", "-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list"}),
                wifi::parse_nmcli);
}

py::list scan_wifi_linux_iwlist(py::object /*self*/) {
    return scan(pyglue::text_list({"iwlist", "scanning"}), wifi::parse_iwlist);
}

py::list scan_wifi_mac(py::object /*self*/) {
    return scan(
        pyglue::text_list(
            {"/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport",
             "-s"}),
        wifi::parse_airport);
}

py::list scan_wifi_windows(py::object /*self*/) {
    return scan(pyglue::text_list({"netsh", "wlan", "show", "networks", "mode=Bssid"}), wifi::parse_netsh);
}

// ---- Access point --------------------------------------------------------

py::object hotspot_password_setting() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(password_setting);
    if (value.is_none() || !pyglue::truthy(value)) return py::str(default_hotspot_password);
    return value;
}

bool tool_found(const char* tool) {
    return pyglue::run(pyglue::list_of({py::str("which"), py::str(tool)}), false, output::capture_bytes,
                       output::capture_bytes)
               .returncode == 0;
}

py::list get_linux_wireless_interfaces(py::object /*self*/) {
    if (tool_found("iwconfig"))
        return pyglue::text_list(wifi::iwconfig_interfaces(run_captured(pyglue::text_list({"iwconfig"}))));
    if (!tool_found("ip")) return py::list();
    return pyglue::text_list(
        wifi::ip_link_wireless_interfaces(run_captured(pyglue::text_list({"ip", "link"}))));
}

void create_hotspot_linux(py::object self, py::object ssid, py::object password) {
    py::object interfaces = self.attr("_get_linux_wireless_interfaces")();
    if (py::len(interfaces) == 0) pyglue::raise_runtime_error("No wireless interfaces found");
    py::object interface = interfaces[py::int_(0)];
    try {
        run_checked(pyglue::text_list({"rfkill", "unblock", "wifi"}));
        run_checked(
            pyglue::list_of({py::str("ip"), py::str("link"), py::str("set"), interface, py::str("up")}));
    } catch (py::error_already_set& e) {
        if (!is_called_process_error(e)) throw;
        pyglue::raise_runtime_error("Failed to enable wireless interface - check RF kill switch");
    }
    run_checked(pyglue::text_list({"nmcli", "radio", "wifi", "on"}));
    py::module_::import("time").attr("sleep")(2);
    run_checked_secret(pyglue::list_of({py::str("nmcli"), py::str("device"), py::str("wifi"),
                                        py::str("hotspot"), py::str("ifname"), interface, py::str("con-name"),
                                        ssid, py::str("ssid"), ssid, py::str("password"), password}),
                       password);
    // The stop takes down the connection that was made here.
    self.attr("_opened_hotspot") = ssid;
    run_checked(pyglue::list_of({py::str("nmcli"), py::str("connection"), py::str("modify"), ssid,
                                 py::str("ipv4.addresses"), py::str("192.168.1.1/24")}));
    run_checked(pyglue::list_of({py::str("nmcli"), py::str("connection"), py::str("modify"), ssid,
                                 py::str("ipv4.method"), py::str("shared")}));
    run_checked(pyglue::list_of({py::str("nmcli"), py::str("connection"), py::str("up"), ssid}));
}

void create_hotspot_mac(py::object self, py::object ssid) {
    auto ports =
        wifi::mac_wifi_ports(run_captured(pyglue::text_list({"networksetup", "-listallhardwareports"})));
    if (ports.empty()) pyglue::raise_runtime_error("No Wi-Fi interfaces found");
    py::str port(ports.front());
    pyglue::run(pyglue::list_of({py::str("networksetup"), py::str("-createnetworkservice"), ssid, port}),
                false, output::inherit);
    run_checked(pyglue::list_of({py::str("networksetup"), py::str("-setairportpower"), port, py::str("on")}));
    self.attr("_opened_hotspot") = port;
}

void create_hotspot_windows(py::object /*self*/, py::object ssid, py::object password) {
    run_checked(pyglue::text_list({"netsh", "wlan", "set", "hostednetwork", "mode=allow"}));
    py::object key = py::str("key=") + py::str(password);
    run_checked_secret(
        pyglue::list_of({py::str("netsh"), py::str("wlan"), py::str("set"), py::str("hostednetwork"),
                         py::str("mode=allow"), py::str("ssid=") + py::str(ssid), key}),
        key);
    run_checked(pyglue::text_list({"netsh", "wlan", "start", "hostednetwork"}));
}

// The name the stop addresses: what creation opened, else the fixed one.
py::object opened_or(py::object self, const char* fallback) {
    py::object opened = py::getattr(self, "_opened_hotspot", py::none());
    if (PyUnicode_Check(opened.ptr()) && pyglue::truthy(opened)) return opened;
    return py::str(fallback);
}

py::object stop_hotspot_and_exit(py::object self) {
    std::string system = system_name();
    try {
        if (system == "linux") {
            pyglue::run(pyglue::list_of({py::str("nmcli"), py::str("connection"), py::str("down"),
                                         opened_or(self, default_hotspot_ssid)}),
                        false, output::inherit);
        } else if (system == "darwin") {
            pyglue::run(pyglue::list_of({py::str("networksetup"), py::str("-setairportpower"),
                                         opened_or(self, "en0"), py::str("off")}),
                        false, output::inherit);
        } else if (system == "windows") {
            pyglue::run(pyglue::text_list({"netsh", "wlan", "stop", "hostednetwork"}), false,
                        output::inherit);
        }
        py::module_::import("os").attr("_exit")(0);
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
        pyglue::print(py::str("Error during reboot: ") + py::str(e.value()));
    }
    return py::none();
}

// ---- Captive portal ------------------------------------------------------

// Requests in flight that touch Python. At interpreter exit the gate closes:
// later requests get no Python work, and the exit waits briefly for those
// already inside.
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
        idle.wait_for(lock, std::chrono::seconds(2), [this] { return active == 0; });
    }
};

python_gate& gate() {
    static auto* g = new python_gate;  // outlives every thread of the process
    return *g;
}

class gate_pass {
public:
    gate_pass() {
        if (!gate().enter()) throw portal::handled_error("interpreter exiting");
    }
    ~gate_pass() { gate().leave(); }
    gate_pass(const gate_pass&) = delete;
    gate_pass& operator=(const gate_pass&) = delete;
};

void close_gate_at_exit() {
    static bool registered = false;
    if (registered) return;
    py::cpp_function close([] {
        py::gil_scoped_release release;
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
        py::gil_scoped_acquire gil;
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
    // On Linux the portal serves the hotspot's own address and loopback only.
    target.app->hotspot_only = system_name() == "linux";
    on.networks = [refs] {
        gate_pass pass;
        py::gil_scoped_acquire gil;
        try {
            return read_networks(*refs);
        } catch (py::error_already_set& e) {
            log_request_error(e, "page request");
            throw portal::handled_error("networks");
        }
    };
    on.store = [refs](const std::string& ssid, const std::string& password) {
        gate_pass pass;
        py::gil_scoped_acquire gil;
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
        py::gil_scoped_acquire gil;
        try {
            py::module_::import("sys").attr("stderr").attr("write")(
                py::str("Captive portal error: " + what + "\n"));
        } catch (py::error_already_set&) {
        }
    };
}

void serve(const std::shared_ptr<portal::application>& app, const char* host, int port) {
    auto server = std::make_unique<portal::listener>(app);
    int err = 0;
    {
        py::gil_scoped_release release;
        err = server->bind(host, port);
        if (err == 0) server->serve();
    }
    if (err != 0) pyglue::raise_os_error(err);
}

void start_thread(const py::module_& threading, py::cpp_function body) {
    py::object thread = threading.attr("Thread")(py::arg("target") = body);
    thread.attr("daemon") = true;
    thread.attr("start")();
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
                                    py::module_::import("time").attr("sleep")(5);
                                    self.attr("_stop_hotspot_and_exit")();
                                },
                                py::name("delayed_reboot")));
}

// ---- Joining and provisioning -------------------------------------------

void create_hotspot(py::object self, py::object ssid, py::object password) {
    if (password.is_none()) password = hotspot_password_setting();
    std::string system = system_name();
    self.attr("networks") = self.attr("scan_wifi_networks")();
    try {
        bool opened = true;
        if (system == "linux") {
            self.attr("_create_hotspot_linux")(ssid, password);
        } else if (system == "darwin") {
            self.attr("_create_hotspot_mac")(ssid);
            pyglue::print("[!] Setting specific IP range is not supported on macOS via script.");
        } else if (system == "windows") {
            self.attr("_create_hotspot_windows")(ssid, password);
            pyglue::print("[!] Setting specific IP range is not supported on Windows via script.");
        } else {
            opened = false;
        }
        // No portal without an access point to serve it on.
        if (opened) self.attr("start_captive_portal")();
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
        pyglue::print(py::str("[-] Error creating hotspot: ") + py::str(e.value()));
    }
}

bool connect_wifi(py::object /*self*/, py::object ssid, py::object password) {
    std::string system = system_name();
    try {
        // An empty password joins an open network: the tools take none then.
        bool open = PyUnicode_Check(password.ptr()) && py::len(password) == 0;
        py::list args;
        if (system == "linux") {
            args = pyglue::list_of(
                {py::str("nmcli"), py::str("device"), py::str("wifi"), py::str("connect"), ssid});
            if (!open)
                args = pyglue::list_of({py::str("nmcli"), py::str("device"), py::str("wifi"),
                                        py::str("connect"), ssid, py::str("password"), password});
        } else if (system == "darwin") {
            args = pyglue::list_of(
                {py::str("networksetup"), py::str("-setairportnetwork"), py::str("en0"), ssid});
            if (!open) args.append(password);
        } else if (system == "windows") {
            args = pyglue::list_of({py::str("netsh"), py::str("wlan"), py::str("connect"),
                                    py::str("name=") + py::str(ssid), py::str("ssid=") + py::str(ssid)});
        } else {
            return false;
        }
        return pyglue::run(args, false, output::capture_bytes, output::capture_bytes).returncode == 0;
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    return false;
}

bool auto_connect_wifi(py::object self) {
    try {
        py::object db = module_attr("DB")();
        py::object ssid = db.attr("get")("wifi_ssid");
        py::object password = db.attr("get")("wifi_password");
        pyglue::print("Creds: ", ssid);
        if (pyglue::truthy(ssid) && pyglue::truthy(self.attr("connect_wifi")(ssid, password))) {
            return true;
        }
        self.attr("create_hotspot")();
        return false;
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
    }
    self.attr("create_hotspot")();
    return false;
}

}  // namespace

PYBIND11_MODULE(wayline, m) {
    m.doc() = "Network probing and Wi-Fi provisioning: addresses, probes, scans, hotspot and captive portal.";
    pyglue::register_error_translators(m);

    m.attr("DB") = pyglue::import_name("quorvi_vidara.db", "DB");

    // The portal application type lives apart from the module's own names.
    py::module_ portal_mod = m.def_submodule("_portal", "The captive portal's application objects.");
    py::class_<portal_app>(portal_mod, "App", py::dynamic_attr())
        .def(py::init([](py::object import_name, py::object template_folder) {
                 portal_app app;
                 app.import_name = py::str(import_name).cast<std::string>();
                 py::object path = py::module_::import("os").attr("path");
                 py::object here = path.attr("dirname")(py::module_::import(module_name).attr("__file__"));
                 app.app->template_folder = path.attr("join")(here, template_folder).cast<std::string>();
                 return app;
             }),
             py::arg("import_name"), py::arg("template_folder"))
        .def_property_readonly("import_name", [](const portal_app& a) { return a.import_name; })
        .def_property_readonly("template_folder", [](const portal_app& a) { return a.app->template_folder; });

    using py::arg;
    py::class_<wayline_state>(m, "Wayline", py::dynamic_attr())
        .def(py::init<>())
        .def("local_ipv4_addresses", &local_ipv4_addresses)
        .def("check_port_open", &check_port_open, arg("ip"), arg("port"))
        .def("get_lan_ip", &get_lan_ip)
        .def("scan_wifi_networks", &scan_wifi_networks)
        .def("_scan_wifi_linux", &scan_wifi_linux)
        .def("_scan_wifi_linux_nmcli", &scan_wifi_linux_nmcli)
        .def("_scan_wifi_linux_iwlist", &scan_wifi_linux_iwlist)
        .def("_scan_wifi_mac", &scan_wifi_mac)
        .def("_scan_wifi_windows", &scan_wifi_windows)
        .def("create_hotspot", &create_hotspot, arg("ssid") = default_hotspot_ssid,
             arg("password") = py::none())
        .def("_create_hotspot_linux", &create_hotspot_linux, arg("ssid"), arg("password"))
        .def("_get_linux_wireless_interfaces", &get_linux_wireless_interfaces)
        .def("_create_hotspot_mac", &create_hotspot_mac, arg("ssid"))
        .def("_create_hotspot_windows", &create_hotspot_windows, arg("ssid"), arg("password"))
        .def("start_captive_portal", &start_captive_portal)
        .def("_setup_flask_routes", &setup_flask_routes, arg("app"), arg("db"))
        .def("_schedule_reboot", &schedule_reboot)
        .def("_stop_hotspot_and_exit", &stop_hotspot_and_exit)
        .def("_run_flask_in_threads", &run_flask_in_threads, arg("app"))
        .def("connect_wifi", &connect_wifi, arg("ssid"), arg("password"))
        .def("auto_connect_wifi", &auto_connect_wifi)
        .def("check_internet_access", &check_internet_access);
}
