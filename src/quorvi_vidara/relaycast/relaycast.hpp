// quorvi_vidara.relaycast: the class Relaycast, which republishes camera
// streams through detached `ffmpeg` children recorded in `ffmpeg_streams`,
// supervises them, and names a camera's relay address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pyglue.hpp"

namespace relaycast {

inline constexpr const char* module_name = "quorvi_vidara.relaycast";

// A module-level name (DB, Wayline, FFMPEGTableIndex, ...), looked up at the call.
py::object module_attr(const char* name);

// `address` as text with its user information (everything before the last "@"
// after the scheme) replaced by "***".
py::str masked(py::handle address);

// The 17-element `ffmpeg` vector of a relay from `source` to `out`.
std::vector<std::string> relay_vector(py::handle source, py::handle out);

// One relay's process, addressed only while its command line is exactly the
// vector rebuilt from its row. nullopt: no row, no process id, or a row whose
// addresses cannot form a vector.
struct recorded_process {
    long long pid;
    std::vector<std::string> argv;
};
std::optional<recorded_process> recorded(py::handle row);

// Reaps every ended child this process started (by id, never -1); an id
// that is no longer ours is forgotten.
void reap_started();

// Kills the recorded process of `row`; false when there is no such process.
// Other errors of the kill (access denied) pass.
bool kill_recorded(const recorded_process& p);

// The C++ side of a Relaycast object: none; its state is in Python attributes.
struct relaycast_object {};
using relaycast_class = py::class_<relaycast_object>;

void register_service(relaycast_class& cls);
void register_monitor(relaycast_class& cls);
void register_address(relaycast_class& cls);

}  // namespace relaycast
