// The tunnel monitor loop and its three handlers: internet lost, internet
// restored, and the pass that restarts tunnels whose ssh is not alive.
#include "burrow.hpp"
#include "supervision.hpp"

namespace burrow {

namespace {

bool debug(py::handle self) { return pyglue::truthy(self.attr("DEBUG")); }

py::object monitor_tunnels(py::object self) {
    pyglue::monitor_loop(self,
                         {"[*] Monitoring tunnels...", "vidara: Tunnel Monitor", "get_all_tunnels",
                          "_handle_internet_loss", "_handle_internet_restore", "_monitor_running_tunnels"});
    return py::none();
}

// Every live ssh is asked to end; the rows stay, so the restore brings every
// tunnel back.
py::object handle_internet_loss(py::object self, py::object running_tunnels) {
    if (debug(self)) pyglue::print("[*] Internet connection lost. Stopping all tunnels...");
    py::object to_int = py::module_::import("builtins").attr("int");
    for (py::handle row : running_tunnels) {
        py::object key = row[tunnel_index("TUNNEL_KEY")];
        py::object remote_port = to_int(key.attr("split")(":")[py::int_(1)]);
        self.attr("_terminate_tunnel")(remote_port);
    }
    return py::none();
}

py::object handle_internet_restore(py::object self, py::object running_tunnels) {
    if (debug(self)) pyglue::print("[*] Internet connection restored. Restarting all tunnels...");
    for (py::handle row : running_tunnels) self.attr("restart_tunnel")(row);
    return py::none();
}

py::object monitor_running_tunnels(py::object self, py::object running_tunnels) {
    for (py::handle row : running_tunnels) {
        py::object remote_port = row[tunnel_index("REMOTE_PORT")];
        py::object return_code = self.attr("check_tunnel_status")(remote_port);
        bool alive = false;
        for (const char* state : {"running", "sleeping", "waking", "idle"}) {
            if (return_code.equal(py::str(state))) {
                alive = true;
                break;
            }
        }
        if (alive) continue;
        if (debug(self)) pyglue::print("[*] Restarting killed / stopped tunnel. Remote port:", remote_port);
        self.attr("restart_tunnel")(row);
    }
    return py::none();
}

}  // namespace

void register_monitor(py::class_<burrow_state>& cls) {
    using py::arg;
    cls.def("monitor_tunnels", &monitor_tunnels)
        .def("_handle_internet_loss", &handle_internet_loss, arg("running_tunnels"))
        .def("_handle_internet_restore", &handle_internet_restore, arg("running_tunnels"))
        .def("_monitor_running_tunnels", &monitor_running_tunnels, arg("running_tunnels"));
}

}  // namespace burrow
