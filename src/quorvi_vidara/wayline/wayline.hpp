// What the sources of quorvi_vidara.wayline share: the module's names, the
// platform branch, the runs of the Wi-Fi tools, and one register function
// per concept.
#pragma once

#include <string>

#include "process_glue.hpp"
#include "pyglue.hpp"

namespace wayline {

inline constexpr const char* module_name = "quorvi_vidara.wayline";
inline constexpr const char* default_hotspot_ssid = "Quorvi Vidara";

// Wayline keeps all its state in Python attributes.
struct wayline_state {};
using wayline_class = py::class_<wayline_state>;

// The platform's system name, lower-cased.
std::string system_name();

// A module-level name, looked up at each use so tests can replace it.
py::object module_attr(const char* name);

// Checked run that captures standard output and decodes it strictly.
std::string run_captured(const py::list& args);

// Checked run with both streams inherited.
void run_checked(const py::list& args);

// The portal's store turn, taken for good by the end of the process: waits
// (at most the store's lock wait) for a form's store step in progress, and
// later ones wait for their turn until the process has ended. Given back
// when the process goes on after all.
struct python_gate;
class final_store_turn {
public:
    final_store_turn();
    ~final_store_turn();
    final_store_turn(const final_store_turn&) = delete;
    final_store_turn& operator=(const final_store_turn&) = delete;

private:
    python_gate* gate_;
    bool held_ = false;
};

void register_probes(wayline_class& cls);
void register_scan(wayline_class& cls);
void register_hotspot(wayline_class& cls);
void register_portal(py::module_& m, wayline_class& cls);
void register_provisioning(wayline_class& cls);

}  // namespace wayline
