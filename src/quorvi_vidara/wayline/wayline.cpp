// quorvi_vidara.wayline: interface addresses, reachability probes, Wi-Fi
// scans, the access point, the captive portal and Wi-Fi provisioning behind
// the class Wayline.
#include "wayline.hpp"

#include "call_errors.hpp"
#include "module_setup.hpp"
#include "platform.hpp"
#include "quorvi/ascii.hpp"

namespace wayline {

// For example, "Linux" becomes "linux", the form scan_wifi_networks compares against.
std::string system_name() { return quorvi::ascii::lowered(pyglue::platform_system()); }

py::object module_attr(const char* name) { return py::module_::import(module_name).attr(name); }

std::string run_captured(const py::list& args) {
    // Only standard output is captured, as bytes; standard error still reaches the terminal.
    auto done = pyglue::run(args, true, pyglue::output::capture_bytes, pyglue::output::inherit);
    // A strict decode raises UnicodeDecodeError on output that is not UTF-8, and
    // scan_wifi_networks treats this as an error that ends the scan.
    return done.stdout_obj.attr("decode")("utf-8").cast<std::string>();
}

void run_checked(const py::list& args) {
    // Nothing is captured or returned; a failing run raises.
    pyglue::run(args, true, pyglue::output::inherit, pyglue::output::inherit);
}

}  // namespace wayline

PYBIND11_MODULE(wayline, m) {
    pyglue::module_setup(m);
    m.doc() = "Network probing and Wi-Fi provisioning: addresses, probes, scans, hotspot and captive portal.";

    // DB is published as a module attribute so that module_attr("DB") finds it at each use, and a
    // test can replace it.
    m.attr("DB") = pyglue::import_name("quorvi_vidara.db", "DB");

    wayline::wayline_class cls(
        m, "Wayline", "Network probes, Wi-Fi scans, the hotspot and its captive portal.", py::dynamic_attr());
    cls.def(py::init<>(), "A new object without state.");
    // Each concept adds its own methods to the one class; the portal also gets the module to
    // register module-level names.
    wayline::register_probes(cls);
    wayline::register_scan(cls);
    wayline::register_hotspot(cls);
    wayline::register_portal(m, cls);
    wayline::register_provisioning(cls);
    // Wi-Fi and hotspot passwords.
    pyglue::hide_argument_values(cls);
}
