// Interface addresses, the LAN address and the reachability probes.
#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <string>
#include <vector>

#include "c_text.hpp"
#include "quorvi/netprobe.hpp"
#include "socket_port.hpp"
#include "waits.hpp"
#include "wayline.hpp"

namespace wayline {

namespace {

namespace net = quorvi::net;

// The listing runs without the GIL. A name that appears more than once keeps the address listed
// last, because each insertion overwrites the previous one.
py::dict local_ipv4_addresses(py::object /*self*/) {
    // A failed listing is std::system_error: OSError from errno.
    net::interface_addresses found =
        pyglue::without_gil([](pyglue::signal_poll&) { return net::ipv4_addresses(); });
    py::dict out;
    for (const auto& [name, address] : found) out[py::str(name)] = py::str(address);
    return out;
}

py::object get_lan_ip(py::object self) {
    // The call goes through `self`, so an override of local_ipv4_addresses is honoured. Names and
    // values are kept in parallel so the index that pick_lan_interface returns maps back to the
    // address object.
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
    // The accepted types follow the socket module: str, bytes or bytearray; anything else raises
    // TypeError.
    if (!PyUnicode_Check(ip.ptr()) && !PyBytes_Check(ip.ptr()) && !PyByteArray_Check(ip.ptr())) {
        pyglue::raise_type_error("str, bytes or bytearray expected, not " + pyglue::type_name(ip));
    }
    std::string host = pyglue::host_name(ip);
    in_addr addr{};
    // An empty host means INADDR_ANY and "<broadcast>" means INADDR_BROADCAST, as in Python's
    // socket module.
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
        // A resolver failure becomes socket.gaierror carrying the resolver's code and its
        // gai_strerror text.
        pyglue::raise(gaierror, gaierror(rc, ::gai_strerror(rc)));
    }
    return addr;
}

bool check_port_open(py::object /*self*/, py::object ip, py::object port) {
    in_addr addr = socket_address(ip);
    int number = pyglue::socket_port(port);
    int err = pyglue::without_gil([&](pyglue::signal_poll& poll) {
        // No timeout is given, so the probe lasts as long as tcp_probe allows without one. The
        // poll callback lets pending signals be checked during the wait.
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
        // A non-zero error, such as a refusal or the 3-second timeout, moves on to the next
        // endpoint.
        if (err == 0) return true;
    }
    return false;
}

}  // namespace

void register_probes(wayline_class& cls) {
    using py::arg;
    cls.def("local_ipv4_addresses", &local_ipv4_addresses,
            "A new dict of interface name to its IPv4 address.")
        .def("check_port_open", &check_port_open, arg("ip"), arg("port"),
             "True when a TCP connection to `ip` and `port` opens.")
        .def("get_lan_ip", &get_lan_ip, "The IPv4 address of the interface first by name prefix, or None.")
        .def("check_internet_access", &check_internet_access,
             "True when a TCP connection to 8.8.8.8, else 1.1.1.1, port 53 opens within 3 seconds.");
}

}  // namespace wayline
