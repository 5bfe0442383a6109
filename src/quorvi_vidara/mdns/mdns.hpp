// What the sources of quorvi_vidara.mdns share: the names the record is
// built from, the wait for the host's event loop, and one register function
// per concept.
#pragma once

#include <string>

#include "pyglue.hpp"

// MDNS keeps all its state in Python attributes.
struct mdns_state {};

namespace mdns {

inline constexpr const char* service_type = "_http._tcp.local.";
inline constexpr const char* host_suffix = "-vidara-quorvi.local.";
inline constexpr const char* device_suffix = "-vidara-quorvi";
// Seconds: each query's time-out, and the listening time of the browse that
// starts a probe.
inline constexpr double query_timeout = 2.0;
// The probe asks for the names of 1..highest_probed; the device number is at
// most one more.
inline constexpr int highest_probed = 99;

// The module itself, for the names bound on it (GUID, __version__,
// ServiceRecord), looked up at each use.
py::module_ self_module();

// The text form of a value (str()).
std::string text_of(py::handle n);

// "Quorvi Vidara <n>._http._tcp.local."
py::str instance_name(py::handle n);

// Submits `coro`, work of the MDNS object `self`, to `loop` and waits for its
// result (loop_wait.cpp). The loop must run on another thread: on the
// calling thread's own running loop, on a loop that stays stopped for a
// second, or in a process forked from the one that set `self` up, this
// raises RuntimeError instead of waiting forever.
py::object wait_on_loop(py::handle self, py::object loop, py::object coro);

// RuntimeError when `responder` (the object's zeroconf) was made in another
// process, of which this one is a fork (responder.cpp).
void check_responder_process(py::handle responder);

// The probe's coroutine: appends to `found` each number 1..highest_probed
// whose instance name answers (device_number.cpp).
py::object discover_coroutine(py::object self, py::list found);

// The responder the MDNS class drives: Responder, ResponderCore and
// ServiceRecord over the native engine (responder.cpp).
void register_responder(py::module_& m);
// The device number: the probe and the lowest free number (device_number.cpp).
void register_device_number(py::class_<mdns_state>& cls);
// The announcement: register_service, unregister_service (registration.cpp).
void register_registration(py::class_<mdns_state>& cls);

}  // namespace mdns
