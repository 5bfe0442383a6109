// quorvi_vidara.relaycast: the class Relaycast, which republishes camera
// streams through detached `ffmpeg` children recorded in `ffmpeg_streams`,
// supervises them, and names a camera's relay address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pyglue.hpp"
#include "supervision.hpp"

namespace relaycast {

inline constexpr const char* module_name = "quorvi_vidara.relaycast";

// A module-level name (DB, Wayline, FFMPEGTableIndex, ...), looked up at the call.
py::object module_attr(const char* name);

// The 17-element `ffmpeg` vector of a relay from `source` to `out`.
std::vector<std::string> relay_vector(py::handle source, py::handle out);

// The relays' children and rows: adopted and checked by the exact vector,
// ended by SIGKILL.
pyglue::supervised& relays();

// The C++ side of a Relaycast object: none; its state is in Python attributes.
struct relaycast_object {};
using relaycast_class = py::class_<relaycast_object>;

void register_service(relaycast_class& cls);
void register_monitor(relaycast_class& cls);
void register_address(relaycast_class& cls);

}  // namespace relaycast
