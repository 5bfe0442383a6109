// The relay monitor: one pass every 15 s over the recorded relays.
#include "masked_address.hpp"
#include "relaycast.hpp"
#include "supervision.hpp"

namespace relaycast {

namespace {

// The output address of a row, through FFMPEGTableIndex looked up at each call; the loss handler
// and the running check identify a relay by this address.
py::object output_of(py::handle row) {
    return py::reinterpret_borrow<py::object>(row)[module_attr("FFMPEGTableIndex").attr("REMOTE_STREAM_URL")];
}

void monitor_streams(py::object self) {
    // Static, so built once per process; besides the message and label, the loop is given method
    // names on self, which register_monitor below binds under those same names.
    static const pyglue::monitor_steps steps{"[*] Monitoring streams...", "vidara: Stream Monitor",
                                             "get_all_ffmpeg_streams",    "_handle_internet_loss",
                                             "_handle_internet_restore",  "_monitor_running_streams"};
    pyglue::monitor_loop(self, steps);
}

// The relays' processes end; their rows stay, so the restore starts them again.
void handle_internet_loss(py::object self, py::object running_streams) {
    // Each row's output address goes to _kill_stream, which ends the process but leaves the row
    // for the restore pass.
    pyglue::for_each_row(self, running_streams, "[*] Internet connection lost. Stopping all streams...",
                         "_kill_stream", output_of);
}

void handle_internet_restore(py::object self, py::object running_streams) {
    // restart_process needs the whole row (source, output, pid, camera id), so each row is handed
    // on unchanged.
    pyglue::for_each_row(self, running_streams, "[*] Internet connection restored. Restarting all streams...",
                         "restart_process",
                         [](py::handle row) { return py::reinterpret_borrow<py::object>(row); });
}

void monitor_running_streams(py::object self, py::object running_streams) {
    // Works through the shared relays() service, so the same exact-vector matching as publish
    // applies.
    pyglue::monitor_running(relays(), self, running_streams, "check_stream_status", "restart_process",
                            output_of, [](py::handle out) {
                                // The output address is printed only through masked_address, never
                                // raw.
                                pyglue::print(py::str("[*] Restarting killed / stopped stream. Output: ") +
                                              pyglue::masked_address(out));
                            });
}

}  // namespace

void register_monitor(relaycast_class& cls) {
    using py::arg;
    // The names bound here must match the strings in monitor_streams' steps, or the loop cannot
    // reach these handlers.
    cls.def("monitor_streams", &monitor_streams,
            "Supervises the recorded relays until interrupted: stops them when the internet is lost, "
            "restarts them when it returns and restarts dead ones while it is up.")
        .def("_handle_internet_loss", &handle_internet_loss, arg("running_streams"),
             "Stops the relay of each row by its output address.")
        .def("_handle_internet_restore", &handle_internet_restore, arg("running_streams"),
             "Restarts the relay of each row.")
        .def("_monitor_running_streams", &monitor_running_streams, arg("running_streams"),
             "Restarts the relay of each row whose process is not alive.");
}

}  // namespace relaycast
