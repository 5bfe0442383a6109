// Remote ports on the tunnel server and stream address rewriting:
// get_available_port, is_port_in_use, parse_address, change_address and
// get_remote_stream_url.
#include <chrono>
#include <string>
#include <string_view>

#include "burrow.hpp"
#include "c_text.hpp"
#include "masked_address.hpp"
#include "quorvi/netprobe.hpp"
#include "quorvi/url.hpp"
#include "socket_port.hpp"
#include "waits.hpp"

namespace burrow {

namespace {

namespace net = quorvi::net;
// Starting value of the class attribute PORT_ATTEMPT_LIMIT; get_available_port reads the attribute
// on each call, so it can be changed on the class or on an instance.
constexpr int default_attempts = 100;

// DEBUG is read again at each use, so changing it takes effect at once.
bool debug(py::handle self) { return pyglue::truthy(self.attr("DEBUG")); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// os_error marks a probe that could not be made (host not resolved, no socket); not_connected
// covers every other failed connection.
enum class probe_result { connected, not_connected, os_error };

// One IPv4 TCP connection attempt to TUNNEL_HOST with a 3-second time-out,
// on a socket of its own, with the GIL released and Ctrl-C honoured.
probe_result probe(py::handle port) {
    using namespace std::chrono_literals;
    int number = pyglue::socket_port(port);
    py::object host = module_attr("TUNNEL_HOST");
    // TUNNEL_HOST must be a str; any other value raises TypeError naming its type before any
    // resolution.
    if (!PyUnicode_Check(host.ptr()))
        pyglue::raise_type_error("str expected as TUNNEL_HOST, not " + pyglue::type_name(host));
    std::string name = pyglue::host_name(host);
    in_addr addr{};
    // A nonzero result means the host did not resolve; the probe then reports os_error, and
    // get_available_port spends one attempt and draws again.
    int rc = pyglue::without_gil([&](pyglue::signal_poll&) { return net::resolve_ipv4(name, addr); });
    if (rc != 0) return probe_result::os_error;
    int err = pyglue::without_gil(
        [&](pyglue::signal_poll& poll) { return net::tcp_probe(addr, number, 3000ms, poll.callback()); });
    // Zero means the server accepted the connection, so the port is taken.
    if (err == 0) return probe_result::connected;
    // Descriptors or buffers exhausted: no socket could be made.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAFNOSUPPORT)
        return probe_result::os_error;
    // Refusals, time-outs and other connect errors all count as free ports.
    return probe_result::not_connected;
}

// Ports are drawn at random and not scanned, so one port can be drawn more than once, and each
// draw uses up an attempt.
py::object get_available_port(py::object self, py::object port_range) {
    // Unpacked as `low, high = port_range`.
    py::list pair = builtin("list")(port_range);
    // The messages copy Python's own unpacking errors, e.g. a 3-tuple gives "too many values to
    // unpack (expected 2)".
    if (pair.size() != 2) {
        pyglue::raise_value_error(pair.size() > 2 ? "too many values to unpack (expected 2)"
                                                  : "not enough values to unpack (expected 2, got " +
                                                        std::to_string(pair.size()) + ")");
    }
    py::object randint = py::module_::import("random").attr("randint");
    py::object limit = self.attr("PORT_ATTEMPT_LIMIT");
    // With a limit of 0 or less, the loop raises at the first check without probing anything.
    long long attempts = builtin("int")(limit).cast<long long>();
    for (long long attempt = 0;; ++attempt) {
        if (attempt >= attempts) {
            pyglue::raise_runtime_error("No free port in the range " + py::str(pair[0]).cast<std::string>() +
                                        " to " + py::str(pair[1]).cast<std::string>() +
                                        " on the tunnel server after " + std::to_string(attempts) +
                                        " attempts");
        }
        // randint includes both ends: the default (30000, 65000) can return 65000.
        py::object port = randint(pair[0], pair[1]);
        std::string text = py::str(port).cast<std::string>();
        if (debug(self)) pyglue::print("Trying port " + text);
        // A port that probes as os_error is skipped like a taken one, and both count toward the
        // limit.
        switch (probe(port)) {
            case probe_result::not_connected:
                return port;
            case probe_result::connected:
                if (debug(self)) pyglue::print("Port " + text + " is in use. Trying another port.");
                break;
            case probe_result::os_error:
                if (debug(self)) pyglue::print("Port " + text + " is not available. Trying another port.");
                break;
        }
    }
}

py::object is_port_in_use(py::object /*self*/, py::object port) {
    // An os_error probe gives False, the same as a free port.
    return py::bool_(probe(port) == probe_result::connected);
}

// Steps 1 to 6 of parse_address on Python text; `state` follows the text.
py::tuple parse_steps(py::object url, py::object default_ip, py::object default_port, py::object& state,
                      bool& hidden) {
    // If the containment test itself succeeds, a TypeError is raised anyway, since only text is
    // parsed.
    if (!PyUnicode_Check(url.ptr())) {
        // A value that is not text fails at the first test, with the error of `"://" in url`.
        if (PySequence_Contains(url.ptr(), py::str("://").ptr()) < 0) throw py::error_already_set();
        pyglue::raise_type_error("address is not text");
    }
    py::str text = url;
    if (text.contains("://")) text = text.attr("split")("://")[py::int_(1)];
    if (text.contains("@")) {
        text = text.attr("split")("@")[py::int_(-1)];
        state = text;
    } else {
        // A user information that a second "://" cut short stays in `text`:
        // the error lines then show the address masked, and not the error's text.
        hidden = py::str(url).contains("@");
        state = hidden ? pyglue::masked_address(url) : text;
    }
    py::str base = text.attr("split")("/")[py::int_(0)].attr("split")("?")[py::int_(0)];
    if (base.contains(":")) {
        py::list pieces = base.attr("split")(":");
        if (pieces.size() != 2) pyglue::raise_value_error("too many values to unpack (expected 2)");
        return py::make_tuple(pieces[0].attr("strip")(), builtin("int")(pieces[1]));
    }
    py::object stripped = base.attr("strip")();
    // A host with no colon keeps default_port; an empty or blank host gives both defaults.
    if (pyglue::truthy(stripped)) return py::make_tuple(stripped, default_port);
    return py::make_tuple(default_ip, default_port);
}

py::object parse_address(py::object self, py::object url, py::object default_ip, py::object default_port) {
    // state starts as the raw input, so an error raised before parse_steps sets it still prints
    // what was passed.
    py::object state = url;
    bool hidden = false;
    try {
        return parse_steps(url, default_ip, default_port, state, hidden);
    } catch (py::error_already_set& e) {
        // Errors that pyglue::is_ordinary rejects propagate unchanged; only the others become the
        // defaults.
        if (!pyglue::is_ordinary(e)) throw;
        if (debug(self)) {
            pyglue::print("[-] Error parsing address:", state);
            // The caller's stack, then the frames the error passed through, then the error.
            py::module_ tb = py::module_::import("traceback");
            py::list lines;
            lines.append("Traceback (most recent call last):\n");
            for (py::handle line : tb.attr("format_stack")()) lines.append(line);
            if (e.trace())
                for (py::handle line : tb.attr("format_tb")(e.trace())) lines.append(line);
            if (hidden) {
                // When hidden, only the exception's type name is shown, since its message may
                // quote the address.
                lines.append(py::str(e.type().attr("__name__")) + py::str("\n"));
            } else {
                for (py::handle line : tb.attr("format_exception_only")(e.type(), e.value()))
                    lines.append(line);
            }
            pyglue::print(py::str("").attr("join")(lines), py::arg("end") = "");
        }
        // Every caught error gives the defaults, whether or not DEBUG is set.
        return py::make_tuple(default_ip, default_port);
    }
}

// The authority goes whole, found by the rule that masks user information
// in printed lines, so the address handed to the remote side keeps no piece
// of the camera's user information; everything after it stays as it is.
py::object change_address(py::object /*self*/, py::object url, py::object new_ip, py::object new_port) {
    try {
        // An empty value or a value that is not text comes back as it was.
        if (!pyglue::truthy(url) || !PyUnicode_Check(url.ptr())) return url;
        std::string text = pyglue::address_bytes(url);
        // span.begin and span.end are offsets into the bytes: the scheme before them and the path
        // and query after them are kept.
        quorvi::url::authority_span span = quorvi::url::find_authority(text);
        std::string_view whole(text);
        py::object format = builtin("format");
        return pyglue::address_text(whole.substr(0, span.begin)) + format(new_ip) + py::str(":") +
               format(new_port) + pyglue::address_text(whole.substr(span.end));
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
        // Any ordinary error along the way returns the input unchanged.
        return url;
    }
}

py::object get_remote_stream_url(py::object self, py::object mapped_port, py::object stream_url,
                                 py::object remote_ip, py::object ip_address, py::object port) {
    py::object remote_port;
    // A truthy mapping row is reused: its REMOTE_PORT goes into the address, and nothing is
    // written to the store.
    if (pyglue::truthy(mapped_port)) {
        py::object column = module_attr("RemotePortMappingTableIndex").attr("REMOTE_PORT");
        remote_port = builtin("int")(mapped_port[column]);
        return self.attr("change_address")(stream_url, remote_ip, remote_port);
    }
    // Called with no range, so the default (30000, 65000) applies; if no port is found it raises
    // before any mapping is stored.
    remote_port = self.attr("get_available_port")();
    py::dict mapping;
    mapping["ip_address"] = ip_address;
    mapping["port_number"] = port;
    mapping["remote_port"] = remote_port;
    self.attr("db").attr("add_remote_port_mapping")(mapping);
    return self.attr("change_address")(stream_url, remote_ip, remote_port);
}

}  // namespace

void register_ports(py::class_<burrow_state>& cls) {
    using py::arg;
    // Set on the class at registration, so every instance sees 100 until it is overridden.
    cls.attr("PORT_ATTEMPT_LIMIT") = default_attempts;
    cls.def("get_available_port", &get_available_port, arg("port_range") = py::make_tuple(30000, 65000),
            "A port of the range on which the tunnel server accepts no connection.")
        .def("is_port_in_use", &is_port_in_use, arg("port"),
             "True when the tunnel server accepts a TCP connection on `port` within 3 seconds.")
        .def("parse_address", &parse_address, arg("url"), arg("default_ip") = "127.0.0.1",
             arg("default_port") = 80, "The (host, port) of an address, the defaults for what it lacks.")
        .def("change_address", &change_address, arg("url"), arg("new_ip"), arg("new_port"),
             "`url` with its host and port replaced by `new_ip` and `new_port`.")
        .def("get_remote_stream_url", &get_remote_stream_url, arg("mapped_port"), arg("stream_url"),
             arg("remote_ip"), arg("ip_address"), arg("port"),
             "`stream_url` moved to `remote_ip` and the camera's remote port, mapping a new one if needed.");
}

}  // namespace burrow
