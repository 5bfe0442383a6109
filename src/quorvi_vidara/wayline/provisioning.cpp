// Joining a Wi-Fi network and the provisioning cycle: join the stored
// network, else open the hotspot with its portal.
#include "lists.hpp"
#include "wayline.hpp"

namespace wayline {

namespace {

using pyglue::output;

// The hotspot password is a setting; this is its value when nothing is set.
const char* const password_setting = "QUORVI_HOTSPOT_PASSWORD";
const char* const default_hotspot_password = "40962751";

py::object hotspot_password_setting() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(password_setting);
    // A missing or empty environment value falls back to the default password.
    if (value.is_none() || !pyglue::truthy(value)) return py::str(default_hotspot_password);
    return value;
}

void create_hotspot(py::object self, py::object ssid, py::object password) {
    if (password.is_none()) password = hotspot_password_setting();
    std::string system = system_name();
    // The scan runs before the access point opens. Its result is stored on `networks`, which the
    // portal's handlers read.
    self.attr("networks") = self.attr("scan_wifi_networks")();
    try {
        bool opened = true;
        if (system == "linux") {
            self.attr("_create_hotspot_linux")(ssid, password);
        } else if (system == "darwin") {
            self.attr("_create_hotspot_mac")(ssid);
            // The macOS path takes no password.
            pyglue::print("[!] Setting specific IP range is not supported on macOS via script.");
        } else if (system == "windows") {
            self.attr("_create_hotspot_windows")(ssid, password);
            pyglue::print("[!] Setting specific IP range is not supported on Windows via script.");
        } else {
            // On an unrecognised system there is no access point and no portal, and no error is
            // raised.
            opened = false;
        }
        // No portal without an access point to serve it on.
        if (opened) self.attr("start_captive_portal")();
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
        // Ordinary errors from any platform step or from the portal start are printed, and the
        // method returns normally.
        pyglue::print(py::str("[-] Error creating hotspot: ") + py::str(e.value()));
    }
}

bool connect_wifi(py::object /*self*/, py::object ssid, py::object password) {
    std::string system = system_name();
    // Any ordinary error, a tool that cannot start included, is the result false.
    try {
        // An empty password joins an open network: the tools take none then.
        bool open = PyUnicode_Check(password.ptr()) && py::len(password) == 0;
        py::list args;
        if (system == "linux") {
            args = pyglue::list_of(
                {py::str("nmcli"), py::str("device"), py::str("wifi"), py::str("connect"), ssid});
            // The argument list is replaced as a whole, so the password follows the SSID after the
            // "password" keyword.
            if (!open)
                args = pyglue::list_of({py::str("nmcli"), py::str("device"), py::str("wifi"),
                                        py::str("connect"), ssid, py::str("password"), password});
        } else if (system == "darwin") {
            args = pyglue::list_of(
                {py::str("networksetup"), py::str("-setairportnetwork"), py::str("en0"), ssid});
            if (!open) args.append(password);
        } else if (system == "windows") {
            // The Windows command names the profile and the SSID with the same text and takes no
            // password.
            args = pyglue::list_of({py::str("netsh"), py::str("wlan"), py::str("connect"),
                                    py::str("name=") + py::str(ssid), py::str("ssid=") + py::str(ssid)});
        } else {
            // An unrecognised system is reported as failure without running anything.
            return false;
        }
        // Output is captured, and only exit status 0 counts as joined.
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
        // Both settings are read before any join is attempted. They are printed with only the
        // SSID.
        py::object ssid = db.attr("get")("wifi_ssid");
        py::object password = db.attr("get")("wifi_password");
        pyglue::print("Creds: ", ssid);
        // A falsy SSID, such as None or an empty string, skips the join and goes straight to the
        // hotspot. The join goes through `self` so that an override is used.
        if (pyglue::truthy(ssid) && pyglue::truthy(self.attr("connect_wifi")(ssid, password))) {
            return true;
        }
        self.attr("create_hotspot")();
        return false;
    } catch (py::error_already_set& e) {
        // Errors that are not ordinary propagate. An ordinary error, such as a failed store read,
        // falls through to opening the hotspot.
        if (!pyglue::is_ordinary(e)) throw;
    }
    self.attr("create_hotspot")();
    return false;
}

}  // namespace

void register_provisioning(wayline_class& cls) {
    using py::arg;
    // With no arguments, the hotspot uses default_hotspot_ssid and the password taken from the
    // setting.
    cls.def("create_hotspot", &create_hotspot, arg("ssid") = default_hotspot_ssid,
            arg("password") = py::none(),
            "Scans, opens the access point and starts the portal; password None takes "
            "QUORVI_HOTSPOT_PASSWORD.")
        .def("connect_wifi", &connect_wifi, arg("ssid"), arg("password"),
             "Joins a Wi-Fi network: True when the system's tool reports success.")
        .def("auto_connect_wifi", &auto_connect_wifi,
             "Joins the stored network, else opens the hotspot: True when joined.");
}

}  // namespace wayline
