// Relaycast itself: construction, the start of a relay and the operations on
// its recorded process.
#include "classes.hpp"
#include "masked_address.hpp"
#include "process_glue.hpp"
#include "relaycast.hpp"
#include "supervision.hpp"

namespace relaycast {

namespace proc = quorvi::process;

namespace {

const std::vector<std::string> ffmpeg_head = {"ffmpeg", "-hide_banner", "-loglevel", "quiet", "-re"};

py::object row_at(py::handle row, const char* member) {
    return py::reinterpret_borrow<py::object>(row)[module_attr("FFMPEGTableIndex").attr(member)];
}

// An address as an element of the vector, or nullopt when it cannot be one;
// the error then comes from the start, where the child would be started.
std::optional<std::string> element_if_text(py::handle address) {
    try {
        return pyglue::fs_encode(address);
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
        return std::nullopt;
    }
}

std::vector<std::string> vector_of(std::string source, std::string out) {
    std::vector<std::string> argv = ffmpeg_head;
    argv.insert(argv.end(), {"-hwaccel", "auto", "-i", std::move(source), "-q:v", "0", "-an", "-f", "rtsp",
                             "-rtsp_transport", "tcp", std::move(out)});
    return argv;
}

py::dict relay_record(py::handle source, py::handle out, long long pid, py::handle camera_id) {
    py::dict details;
    details["source_url"] = source;
    details["remote_stream_url"] = out;
    details["pid"] = py::str(std::to_string(pid));
    details["camera_id"] = py::str(camera_id);
    return details;
}

// ---- the Python-visible methods ----

void init(py::object self, py::object debug) {
    pyglue::init_service(
        self, debug, module_name, relays(), "get_all_ffmpeg_streams",
        [](py::handle row) { return row_at(row, "REMOTE_STREAM_URL"); }, "[*] Relaycast initialized");
}

py::object publish(py::object self, py::object source, py::object out, py::object camera_id) {
    // Each address is encoded once; a bare element that begins with "-" would
    // be read by ffmpeg as an option.
    std::optional<std::string> out_element = element_if_text(out);
    if (out_element && !out_element->empty() && (*out_element)[0] == '-')
        pyglue::raise_value_error("the output address of a relay must not begin with '-'");
    std::optional<std::string> source_element = element_if_text(source);
    std::optional<std::vector<std::string>> argv;
    if (source_element && out_element) argv = vector_of(*source_element, *out_element);
    auto& service = relays();

    auto record_of = [&](long long pid) { return relay_record(source, out, pid, camera_id); };
    using written = pyglue::supervised::written;
    // Once more only when another publish recorded `out` first: then its relay is adopted.
    for (;;) {
        // A relay already running with this very command line is recorded, not doubled.
        std::optional<int> running = argv ? service.find_running(*argv) : std::nullopt;
        py::object before;
        if (running) {
            before = service.end_replaced(self, out, *argv);
        } else {
            if (pyglue::load_refused("CPU and memory usage is too high to start a new stream."))
                return py::int_(0);
            if (pyglue::debug(self))
                pyglue::print(py::str("[*]Publishing: ") + pyglue::masked_address(source) + py::str(" -> ") +
                              pyglue::masked_address(out));
            if (!argv) argv = relay_vector(source, out);  // raises the address's error
            // One ffmpeg per output: a recorded relay to `out` from another source ends first.
            before = service.end_replaced(self, out, *argv);
            // Another publish may have recorded its ffmpeg since the listing.
            running = service.recorded_running(self, before, *argv);
            if (!running) {
                switch (service.start_and_record(self, out, *argv, before, record_of)) {
                    case written::yes:
                        return py::none();
                    case written::refused:  // the host stopped it while this restart ran
                        return py::int_(0);
                    case written::lost:
                        continue;
                }
            }
        }
        if (service.record(self, out, record_of(*running), before, *running) == written::lost) continue;
        return py::none();
    }
}

py::object check_stream_status(py::object self, py::object out) {
    auto& service = relays();
    return service.state(self, service.row(self, out));
}

py::object stop_stream(py::object self, py::object out) {
    return py::int_(relays().stop(self, out, nullptr));
}

// The stop of an outage and of a restart: the process ends, with every other
// that runs its command, and the row stays, so the relay is started again
// later even when this start is refused. 1 when the row has a process id.
py::object kill_stream(py::object self, py::object out) {
    auto& service = relays();
    py::object row = service.row(self, out);
    if (row.is_none() || row_at(row, "PID").is_none()) return py::int_(0);
    service.end_every(self, row);
    return py::int_(1);
}

py::object restart_process(py::object self, py::object stream) {
    py::object out = row_at(stream, "REMOTE_STREAM_URL");
    py::object pid = row_at(stream, "PID");
    // Only the row as the pass read it: one the host removed (or another
    // publish replaced) since is left as it is.
    bool still_recorded = relays().names(self, out, pid);
    if (still_recorded) self.attr("_kill_stream")(out);
    py::object source = row_at(stream, "SOURCE_URL");
    py::object camera_id = row_at(stream, "CAMERA_ID");
    if (!still_recorded) return py::none();
    pyglue::restart_scope restart(out, pid);
    self.attr("rtsp_to_rtsp_publish")(source, row_at(stream, "REMOTE_STREAM_URL"), camera_id);
    return py::none();
}

}  // namespace

pyglue::supervised& relays() {
    static pyglue::supervised service(
        proc::command_match::exact, proc::end_mode::kill,
        {"get_ffmpeg_stream", "_add_ffmpeg_stream_if_new", "_update_ffmpeg_stream_if_pid",
         "_delete_ffmpeg_stream_if_pid"},
        [](py::handle row) { return row_at(row, "PID"); },
        [](py::handle, py::handle row) -> std::optional<std::vector<std::string>> {
            try {
                return relay_vector(row_at(row, "SOURCE_URL"), row_at(row, "REMOTE_STREAM_URL"));
            } catch (py::error_already_set& e) {
                // Addresses that are not texts: no relay of ours can run with them.
                if (e.matches(PyExc_TypeError)) return std::nullopt;
                throw;
            }
        });
    return service;
}

py::object module_attr(const char* name) { return py::module_::import(module_name).attr(name); }

std::vector<std::string> relay_vector(py::handle source, py::handle out) {
    return vector_of(pyglue::fs_encode(source), pyglue::fs_encode(out));
}

void register_service(relaycast_class& cls) {
    using py::arg;
    cls.def(py::init<>());
    pyglue::make_singleton(cls, "_instance");
    cls.attr("DEBUG") = false;
    py::list head;
    for (const auto& a : ffmpeg_head) head.append(py::str(a));
    cls.attr("_Relaycast__ffmpeg_path") = head;

    pyglue::set_guarded_init(cls, &init, arg("debug") = false,
                             "Sets up the process's relay service once; later constructions change nothing.");

    cls.def("rtsp_to_rtsp_publish", &publish, arg("source"), arg("out"), arg("camera_id") = py::none(),
            "Starts ffmpeg republishing `source` to `out` and records it; 0 when the load refuses.")
        .def("check_stream_status", &check_stream_status, arg("out"),
             "The state text of the relay's process, or None.")
        .def("stop_stream", &stop_stream, arg("out"),
             "Kills the relay's process and deletes its row: 1, or 0.")
        .def(
            "_kill_stream", &kill_stream, arg("out"),
            "Kills the relay's process, and every process that runs its command, and keeps its row: 1, or 0.")
        .def("restart_process", &restart_process, arg("stream"),
             "Ends the relay of a row and starts it again.");
}

}  // namespace relaycast
