// The tunnel monitor loop and its three handlers: internet lost, internet
// restored, and the pass that restarts tunnels whose ssh is not alive.
#include "burrow.hpp"
#include "supervision.hpp"

namespace burrow {

namespace {

// Hands pyglue::monitor_loop the start message, a title, the method that lists the rows and the
// three handler names as strings, so the handlers are reached through the object's attributes and
// not bound here.
py::object monitor_tunnels(py::object self) {
    pyglue::monitor_loop(self,
                         {"[*] Monitoring tunnels...", "vidara: Tunnel Monitor", "get_all_tunnels",
                          "_handle_internet_loss", "_handle_internet_restore", "_monitor_running_tunnels"});
    return py::none();
}

// Every live ssh is asked to end; the rows stay, so the restore brings every
// tunnel back. The remote port is the key's second piece.
py::object handle_internet_loss(py::object self, py::object running_tunnels) {
    // The builtin int is looked up once per call and shared by the lambda for every row.
    py::object to_int = py::module_::import("builtins").attr("int");
    // Each row is mapped to an argument, and "_terminate_tunnel" is then called with it; the rows
    // themselves are not deleted.
    pyglue::for_each_row(self, running_tunnels, "[*] Internet connection lost. Stopping all tunnels...",
                         "_terminate_tunnel", [&](py::handle row) {
                             py::object key =
                                 py::reinterpret_borrow<py::object>(row)[tunnel_index("TUNNEL_KEY")];
                             // The key is TUNNEL_HOST ":" remote port, so piece 1 is the port,
                             // e.g. "host:40123" gives "40123" and then 40123.
                             return to_int(key.attr("split")(":")[py::int_(1)]);
                         });
    return py::none();
}

py::object handle_internet_restore(py::object self, py::object running_tunnels) {
    // The whole row goes to restart_tunnel, which reads the remote port, pid, local address, ssh
    // user and camera id from it.
    pyglue::for_each_row(self, running_tunnels, "[*] Internet connection restored. Restarting all tunnels...",
                         "restart_tunnel",
                         [](py::handle row) { return py::reinterpret_borrow<py::object>(row); });
    return py::none();
}

py::object monitor_running_tunnels(py::object self, py::object running_tunnels) {
    // The remote port taken from each row is what check_tunnel_status takes; the last lambda
    // prints the restart notice with that port.
    pyglue::monitor_running(
        tunnels(), self, running_tunnels, "check_tunnel_status", "restart_tunnel",
        [](py::handle row) { return py::reinterpret_borrow<py::object>(row)[tunnel_index("REMOTE_PORT")]; },
        [](py::handle remote_port) {
            pyglue::print("[*] Restarting killed / stopped tunnel. Remote port:", remote_port);
        });
    return py::none();
}

}  // namespace

void register_monitor(py::class_<burrow_state>& cls) {
    using py::arg;
    // These names must match the strings that monitor_tunnels passes to the loop; renaming a
    // method here means renaming it there too.
    cls.def("monitor_tunnels", &monitor_tunnels,
            "Supervises the recorded tunnels until interrupted: stops them when the internet is lost, "
            "restarts "
            "them when it returns and restarts dead ones while it is up.")
        .def("_handle_internet_loss", &handle_internet_loss, arg("running_tunnels"),
             "Stops the tunnel of each row, its remote port taken from its key.")
        .def("_handle_internet_restore", &handle_internet_restore, arg("running_tunnels"),
             "Restarts the tunnel of each row.")
        .def("_monitor_running_tunnels", &monitor_running_tunnels, arg("running_tunnels"),
             "Restarts the tunnel of each row whose process is not alive.");
}

}  // namespace burrow
