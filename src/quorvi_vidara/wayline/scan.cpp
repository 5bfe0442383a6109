// Wi-Fi scans through the platform's own tool, one parser per tool.
#include <vector>

#include "lists.hpp"
#include "quorvi/wifi.hpp"
#include "wayline.hpp"

namespace wayline {

namespace {

namespace wifi = quorvi::wifi;

// The parsers skip what they cannot read; a tool that fails or output that
// is not UTF-8 still raises, and the scan then gives the empty list.
template <class Parse>
py::list scan(const py::list& args, Parse parse) {
    // The tool runs before parsing; a failed run or output that is not UTF-8 raises out of here
    // before any record is built.
    std::vector<wifi::network> networks = parse(run_captured(args));
    py::list out;
    for (const auto& n : networks) {
        py::dict record;
        auto put_ssid = [&] {
            if (n.ssid) record["ssid"] = py::str(*n.ssid);
        };
        auto put_signal = [&] {
            if (n.signal) record["signal"] = py::int_(*n.signal);
        };
        // Python dicts keep insertion order, so signal_first decides whether "signal" or "ssid"
        // comes first; either key is left out when its value is absent.
        if (n.signal_first) {
            put_signal();
            put_ssid();
        } else {
            put_ssid();
            put_signal();
        }
        // Only "encrypted" is always present, and it is always the last key.
        record["encrypted"] = py::bool_(n.encrypted);
        out.append(record);
    }
    return out;
}

// The platform hooks are looked up on self at each call, so a subclass or a test can replace them;
// an unknown system, or a swallowed error, gives the empty list.
py::object scan_wifi_networks(py::object self) {
    std::string system = system_name();
    // Any ordinary error of a scan gives the empty list.
    try {
        if (system == "linux") return self.attr("_scan_wifi_linux")();
        if (system == "darwin") return self.attr("_scan_wifi_mac")();
        if (system == "windows") return self.attr("_scan_wifi_windows")();
    } catch (py::error_already_set& e) {
        // Only errors that pyglue counts as ordinary are swallowed; any other Python error
        // propagates.
        if (!pyglue::is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    return py::list();
}

// nmcli is tried first and iwlist only after nmcli exits with an error; if both fail, the result
// is the empty list.
py::object scan_wifi_linux(py::object self) {
    try {
        return self.attr("_scan_wifi_linux_nmcli")();
    } catch (py::error_already_set& e) {
        // Any other error, such as a missing binary, propagates to scan_wifi_networks.
        if (!pyglue::is_called_process_error(e)) throw;
    }
    try {
        return self.attr("_scan_wifi_linux_iwlist")();
    } catch (py::error_already_set& e) {
        if (!pyglue::is_called_process_error(e)) throw;
    }
    return py::list();
}

py::list scan_wifi_linux_nmcli(py::object /*self*/) {
    // The terse (-t) output is limited to three fields, which parse_nmcli reads.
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

}  // namespace

void register_scan(wayline_class& cls) {
    // The underscore methods are the per-platform hooks that scan_wifi_networks and
    // scan_wifi_linux reach through attribute lookup.
    cls.def("scan_wifi_networks", &scan_wifi_networks,
            "The Wi-Fi networks in range, as dicts; the empty list after any error of the scan.")
        .def("_scan_wifi_linux", &scan_wifi_linux, "The Linux scan: nmcli, else iwlist.")
        .def("_scan_wifi_linux_nmcli", &scan_wifi_linux_nmcli, "The networks that nmcli lists.")
        .def("_scan_wifi_linux_iwlist", &scan_wifi_linux_iwlist, "The networks that iwlist scanning lists.")
        .def("_scan_wifi_mac", &scan_wifi_mac, "The networks that the macOS airport tool lists.")
        .def("_scan_wifi_windows", &scan_wifi_windows, "The networks that netsh lists.");
}

}  // namespace wayline
