// quorvi_vidara.burrow: reverse ssh tunnels to the tunnel server, their
// monitor loop, remote ports and stream address rewriting (class Burrow).
#include "burrow.hpp"

#include "call_errors.hpp"
#include "classes.hpp"
#include "module_setup.hpp"
#include "quorvi/process.hpp"

namespace burrow {

namespace {
const char* const module_name = "quorvi_vidara.burrow";
}  // namespace

// Looks the name up on the imported module at each call, so a value rebound on the module after
// import is the one used.
py::object module_attr(const char* name) { return py::module_::import(module_name).attr(name); }

py::object tunnel_index(const char* column) { return module_attr("TunnelTableIndex").attr(column); }

// The row key is the TUNNEL_HOST text, a colon, then the remote port's text; a remote port 2201
// gives the host followed by ":2201".
py::str tunnel_key(py::handle remote_port) {
    return py::str(py::str(module_attr("TUNNEL_HOST")).cast<std::string>() + ":" +
                   py::str(remote_port).cast<std::string>());
}

namespace {

// Any value goes through str() before encoding, so an int port 554 becomes "554".
std::string text_of(py::handle value) { return pyglue::fs_encode(py::str(value)); }

}  // namespace

std::vector<std::string> tunnel_command(py::handle self, py::handle local_ip, py::handle local_port,
                                        py::handle remote_port, py::handle ssh_user) {
    std::vector<std::string> cmd;
    for (py::handle element : self.attr("_Burrow__ssh_path")) cmd.push_back(pyglue::fs_encode(element));
    cmd.emplace_back("-R");
    cmd.push_back(text_of(remote_port) + ":" + text_of(local_ip) + ":" + text_of(local_port));
    cmd.push_back(text_of(ssh_user) + "@" + text_of(module_attr("TUNNEL_HOST")));
    return cmd;
}

// A row lacking any of the four columns (IndexError) names no command, so no process of ours runs
// it; any other error passes.
std::optional<std::vector<std::string>> recorded_command(py::handle self, py::handle row) {
    py::object cell[4];
    const char* columns[4] = {"LOCAL_IP", "LOCAL_PORT", "REMOTE_PORT", "SSH_USER"};
    for (int i = 0; i < 4; ++i) {
        try {
            cell[i] = row[tunnel_index(columns[i])];
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_IndexError)) return std::nullopt;
            throw;
        }
    }
    return tunnel_command(self, cell[0], cell[1], cell[2], cell[3]);
}

// Built on the first call and kept for the process; the PID cell is read through TunnelTableIndex
// at each use.
pyglue::supervised& tunnels() {
    namespace proc = quorvi::process;
    static pyglue::supervised service(
        proc::command_match::every_element, proc::end_mode::terminate,
        {"get_tunnel", "_add_tunnel_if_new", "_update_tunnel_if_pid", "_delete_tunnel_if_pid"},
        [](py::handle row) { return py::reinterpret_borrow<py::object>(row)[tunnel_index("PID")]; },
        [](py::handle self, py::handle row) { return recorded_command(self, row); });
    return service;
}

}  // namespace burrow

PYBIND11_MODULE(burrow, m) {
    pyglue::module_setup(m);
    m.doc() = "Reverse ssh tunnels to the tunnel server, their monitor, remote ports and stream addresses.";

    // A missing name fails the import.
    m.attr("TUNNEL_HOST") = pyglue::import_name("quorvi_vidara.constants", "TUNNEL_HOST");
    m.attr("DB") = pyglue::import_name("quorvi_vidara.db", "DB");
    m.attr("TunnelTableIndex") = pyglue::import_name("quorvi_vidara.db", "TunnelTableIndex");
    m.attr("RemotePortMappingTableIndex") =
        pyglue::import_name("quorvi_vidara.db", "RemotePortMappingTableIndex");
    m.attr("Wayline") = pyglue::import_name("quorvi_vidara.wayline", "Wayline");

    py::class_<burrow_state> cls(
        m, "Burrow", "The reverse ssh tunnels of the cameras, one service per process.", py::dynamic_attr());
    cls.def(py::init<>());
    pyglue::make_singleton(cls, "_instance");
    cls.attr("DEBUG") = false;
    // -N runs no remote command; ExitOnForwardFailure=yes makes ssh exit when the -R forward
    // cannot be set up, so the monitor finds the process gone instead of one without a tunnel.
    py::list ssh_path;
    for (const char* element : {"ssh", "-N", "-o", "StrictHostKeyChecking=yes", "-o",
                                "ServerAliveInterval=60", "-o", "ExitOnForwardFailure=yes"})
        ssh_path.append(element);
    // Stored under the mangled name a private __ssh_path of Burrow has, where tunnel_command reads
    // it from self.
    cls.attr("_Burrow__ssh_path") = ssh_path;

    burrow::register_lifecycle(cls);
    burrow::register_monitor(cls);
    burrow::register_ports(cls);
    // Stream addresses may carry a camera's credentials.
    pyglue::hide_argument_values(cls);
}
