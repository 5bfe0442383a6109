// What the sources of quorvi_vidara.burrow share: the module's names, the
// tunnel key and the tunnel command, and one register function per concept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process_glue.hpp"
#include "pyglue.hpp"
#include "supervision.hpp"

// Burrow keeps all its state in Python attributes.
struct burrow_state {};

namespace burrow {

// A name bound on the module at load (TUNNEL_HOST, DB, the index classes,
// Wayline), looked up at each use so tests can replace it.
py::object module_attr(const char* name);

// The index of `column` in TunnelTableIndex or RemotePortMappingTableIndex.
py::object tunnel_index(const char* column);

// TUNNEL_HOST ":" text form of the remote port.
py::str tunnel_key(py::handle remote_port);

// The tunnel command as an argument vector: the class-private prefix, "-R",
// the forward and the destination, each in its text form.
std::vector<std::string> tunnel_command(py::handle self, py::handle local_ip, py::handle local_port,
                                        py::handle remote_port, py::handle ssh_user);

// The command of the tunnel that `row` records, as an argument vector; none
// when the row is too short to say.
std::optional<std::vector<std::string>> recorded_command(py::handle self, py::handle row);

// The tunnels' children and rows: adopted by every element of the command,
// ended by SIGTERM and SIGCONT.
pyglue::supervised& tunnels();

void register_lifecycle(py::class_<burrow_state>& cls);
void register_monitor(py::class_<burrow_state>& cls);
void register_ports(py::class_<burrow_state>& cls);

}  // namespace burrow
