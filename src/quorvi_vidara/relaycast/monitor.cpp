// The relay monitor: one pass every 15 s over the recorded relays.
#include "relaycast.hpp"
#include "supervision.hpp"

namespace relaycast {

namespace {

constexpr const char* alive_states[] = {"running", "sleeping", "waking", "idle"};

py::object output_of(py::handle row) {
    return py::reinterpret_borrow<py::object>(row)[module_attr("FFMPEGTableIndex").attr("REMOTE_STREAM_URL")];
}

bool debug(py::handle self) { return pyglue::truthy(self.attr("DEBUG")); }

void monitor_streams(py::object self) {
    static const pyglue::monitor_steps steps{"[*] Monitoring streams...", "vidara: Stream Monitor",
                                             "get_all_ffmpeg_streams",    "_handle_internet_loss",
                                             "_handle_internet_restore",  "_monitor_running_streams"};
    pyglue::monitor_loop(self, steps);
}

// The relays' processes end; their rows stay, so the restore starts them again.
void handle_internet_loss(py::object self, py::object running_streams) {
    if (debug(self)) pyglue::print("[*] Internet connection lost. Stopping all streams...");
    for (py::handle row : py::iter(running_streams)) self.attr("_kill_stream")(output_of(row));
}

void handle_internet_restore(py::object self, py::object running_streams) {
    if (debug(self)) pyglue::print("[*] Internet connection restored. Restarting all streams...");
    for (py::handle row : py::iter(running_streams)) self.attr("restart_process")(row);
}

void monitor_running_streams(py::object self, py::object running_streams) {
    // A status check reaps only its own row's child: a relay killed by a
    // restart is reaped here, not left a zombie until some later start.
    reap_started();
    for (py::handle row : py::iter(running_streams)) {
        py::object out = output_of(row);
        py::object state = self.attr("check_stream_status")(out);
        bool alive = false;
        for (const char* s : alive_states) {
            if (state.equal(py::str(s))) {
                alive = true;
                break;
            }
        }
        if (alive) continue;
        if (debug(self))
            pyglue::print(py::str("[*] Restarting killed / stopped stream. Output: ") + masked(out));
        self.attr("restart_process")(row);
    }
}

}  // namespace

void register_monitor(relaycast_class& cls) {
    using py::arg;
    cls.def("monitor_streams", &monitor_streams,
            "Supervises the recorded relays until interrupted: stops them when the internet is lost, "
            "restarts them when it returns and restarts dead ones while it is up.")
        .def("_handle_internet_loss", &handle_internet_loss, arg("running_streams"))
        .def("_handle_internet_restore", &handle_internet_restore, arg("running_streams"))
        .def("_monitor_running_streams", &monitor_running_streams, arg("running_streams"));
}

}  // namespace relaycast
