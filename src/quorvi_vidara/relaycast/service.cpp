// Relaycast itself: construction, the start of a relay and the operations on
// its recorded process.
#include <algorithm>
#include <cctype>
#include <set>

#include "process_glue.hpp"
#include "quorvi/process.hpp"
#include "relaycast.hpp"
#include "supervision.hpp"

namespace relaycast {

namespace proc = quorvi::process;

namespace {

const std::vector<std::string> ffmpeg_head = {"ffmpeg", "-hide_banner", "-loglevel", "quiet", "-re"};
constexpr const char* user_information_mask = "***";
constexpr double load_limit = 90.0;

// Children this process started, reaped by id alone (through their pidfds)
// before any state is read, so no zombie piles up in a long-lived host.
proc::child_set& started() {
    static proc::child_set children;
    return children;
}

// Processes this module killed. SIGKILL does not wait, so for a moment such a
// process may still show its command line; it is never adopted.
std::set<long long>& killed() {
    static std::set<long long> ids;
    return ids;
}

// Reaps `pid` when it is an ended child of ours (the id alone, never -1).
void reap_one(long long pid) { started().reap(pid); }

bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

py::object row_at(py::handle row, const char* member) {
    return py::reinterpret_borrow<py::object>(row)[module_attr("FFMPEGTableIndex").attr(member)];
}

// Runs one process-service call with the GIL released; its native errors pass as they are.
template <class F>
auto native_call(F&& f) {
    return pyglue::without_gil([&](pyglue::signal_poll&) { return f(); });
}

void kill_replaced(py::object self, py::handle out, const std::vector<std::string>& argv) {
    py::object row = self.attr("db").attr("get_ffmpeg_stream")(out);
    if (row.is_none() || row_at(row, "PID").is_none()) return;
    std::optional<recorded_process> p;
    try {
        p = recorded(row);
    } catch (py::error_already_set& e) {
        // A process id that is no number names no relay to replace; the
        // publish goes on and overwrites it.
        if (!pyglue::is_ordinary(e)) throw;
        return;
    }
    if (p && p->argv != argv) kill_recorded(*p);
}

// The vector, or nullopt when an address cannot be an element of it; the
// error then comes from the start, where the child would be started.
std::optional<std::vector<std::string>> vector_if_texts(py::handle source, py::handle out) {
    try {
        return relay_vector(source, out);
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
        return std::nullopt;
    }
}

bool begins_with_dash(py::handle out) {
    try {
        std::string element = pyglue::fs_encode(out);
        return !element.empty() && element[0] == '-';
    } catch (py::error_already_set& e) {
        if (!pyglue::is_ordinary(e)) throw;
        return false;
    }
}

// The first process other than a killed one whose command line is exactly `argv`.
std::optional<long long> adoptable(const std::vector<std::string>& argv) {
    auto table = native_call([] { return proc::list_processes(); });
    auto& gone = killed();
    std::set<long long> present;
    std::optional<long long> found;
    for (const auto& entry : table) {
        if (gone.count(entry.pid)) {
            present.insert(entry.pid);
            continue;
        }
        if (!found && entry.command_line && *entry.command_line == argv) found = entry.pid;
    }
    // A killed id that left the table may be given to a new process.
    for (auto it = gone.begin(); it != gone.end();) it = present.count(*it) ? std::next(it) : gone.erase(it);
    return found;
}

py::object record(py::object self, py::handle source, py::handle out, long long pid, py::handle camera_id) {
    py::dict details;
    details["source_url"] = source;
    details["remote_stream_url"] = out;
    details["pid"] = py::str(std::to_string(pid));
    details["camera_id"] = py::str(camera_id);
    self.attr("db").attr("add_ffmpeg_stream")(details);
    return py::none();
}

// ---- the Python-visible methods ----

void init(py::object self, py::object debug) {
    self.attr("DEBUG") = debug;
    self.attr("_initialized") = true;
    self.attr("wayline") = module_attr("Wayline")();
    self.attr("db") = module_attr("DB")();
    self.attr("db").attr("delete_all_streams")();
    pyglue::print("[*] Relaycast initialized");
}

py::object publish(py::object self, py::object source, py::object out, py::object camera_id) {
    // A bare element of the vector: ffmpeg would read it as an option.
    if (begins_with_dash(out))
        pyglue::raise_value_error("the output address of a relay must not begin with '-'");

    std::optional<std::vector<std::string>> argv = vector_if_texts(source, out);
    reap_started();
    // A relay already running with this very command line is recorded, not doubled.
    if (argv) {
        if (auto running = adoptable(*argv)) {
            kill_replaced(self, out, *argv);
            return record(self, source, out, *running, camera_id);
        }
    }

    if (pyglue::load_mean() > load_limit) {
        pyglue::print("CPU and memory usage is too high to start a new stream.");
        return py::int_(0);
    }
    if (pyglue::truthy(self.attr("DEBUG"))) {
        pyglue::print(py::str("[*]Publishing: ") + masked(source) + py::str(" -> ") + masked(out));
    }
    if (!argv) argv = relay_vector(source, out);  // raises the address's error
    // One ffmpeg per output: a recorded relay to `out` from another source ends first.
    kill_replaced(self, out, *argv);
    long long pid = pyglue::process_call([&] { return proc::start_detached(*argv); });
    started().add(static_cast<int>(pid));
    return record(self, source, out, pid, camera_id);
}

py::object check_stream_status(py::object self, py::object out) {
    py::object row = self.attr("db").attr("get_ffmpeg_stream")(out);
    if (row.is_none() || row_at(row, "PID").is_none()) return py::none();
    auto p = recorded(row);
    if (!p) return py::none();
    reap_one(p->pid);
    try {
        return py::str(native_call([&] { return proc::state(p->pid, p->argv); }));
    } catch (const proc::error& e) {
        if (e.what_kind == proc::error::kind::no_such_process) return py::none();
        pyglue::raise_process_error(e);
    }
}

// Kills the relay's process, if it is still there; 1 when the row has a process id.
int end_process(py::object self, py::handle out) {
    py::object row = self.attr("db").attr("get_ffmpeg_stream")(out);
    if (row.is_none() || row_at(row, "PID").is_none()) return 0;
    auto p = recorded(row);
    if (p) {
        reap_one(p->pid);
        kill_recorded(*p);
    }
    return 1;
}

py::object stop_stream(py::object self, py::object out) {
    if (end_process(self, out) == 0) return py::int_(0);
    self.attr("db").attr("delete_ffmpeg_stream")(out);
    return py::int_(1);
}

// The stop of an outage and of a restart: the process ends, the row stays, so
// the relay is started again later even when this start is refused.
py::object kill_stream(py::object self, py::object out) { return py::int_(end_process(self, out)); }

py::object restart_process(py::object self, py::object stream) {
    py::object out = row_at(stream, "REMOTE_STREAM_URL");
    self.attr("_kill_stream")(out);
    self.attr("rtsp_to_rtsp_publish")(row_at(stream, "SOURCE_URL"), row_at(stream, "REMOTE_STREAM_URL"),
                                      row_at(stream, "CAMERA_ID"));
    return py::none();
}

}  // namespace

// Every ended child of ours, reaped before a start and before each running pass.
void reap_started() { started().reap_all(); }

py::object module_attr(const char* name) { return py::module_::import(module_name).attr(name); }

py::str masked(py::handle address) {
    py::object text = py::str(address);
    std::string s = text.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
    size_t start = 0;
    size_t scheme_end = s.find("://");
    if (scheme_end != std::string::npos && is_scheme(std::string_view(s).substr(0, scheme_end))) {
        start = scheme_end + 3;
    } else if (s.rfind("//", 0) == 0) {
        start = 2;
    }
    // The last "@" of the whole address, not only of the authority: a password
    // with a bare "/", "?" or "#" must not show either.
    size_t at = s.rfind('@');
    if (at == std::string::npos || at < start) return py::str(text);
    std::string shown = s.substr(0, start) + user_information_mask + s.substr(at);
    return py::str(py::bytes(shown).attr("decode")("utf-8", "surrogatepass"));
}

std::vector<std::string> relay_vector(py::handle source, py::handle out) {
    std::vector<std::string> argv = ffmpeg_head;
    argv.insert(argv.end(), {"-hwaccel", "auto", "-i", pyglue::fs_encode(source), "-q:v", "0", "-an", "-f",
                             "rtsp", "-rtsp_transport", "tcp", pyglue::fs_encode(out)});
    return argv;
}

std::optional<recorded_process> recorded(py::handle row) {
    py::object pid = row_at(row, "PID");
    if (pid.is_none()) return std::nullopt;
    long long id = pyglue::pid_value(pid);
    try {
        return recorded_process{id,
                                relay_vector(row_at(row, "SOURCE_URL"), row_at(row, "REMOTE_STREAM_URL"))};
    } catch (py::error_already_set& e) {
        // Addresses that are not texts: no relay of ours can run with them.
        if (e.matches(PyExc_TypeError)) return std::nullopt;
        throw;
    }
}

bool kill_recorded(const recorded_process& p) {
    try {
        native_call([&] { proc::kill(p.pid, p.argv); });
    } catch (const proc::error& e) {
        if (e.what_kind == proc::error::kind::no_such_process) return false;
        pyglue::raise_process_error(e);
    }
    killed().insert(p.pid);
    return true;
}

void register_service(relaycast_class& cls) {
    using py::arg;
    cls.def(py::init<>());
    pyglue::make_singleton(cls, "_instance");
    cls.attr("DEBUG") = false;
    py::list head;
    for (const auto& a : ffmpeg_head) head.append(py::str(a));
    cls.attr("_Relaycast__ffmpeg_path") = head;

    py::cpp_function body(&init, py::name("_init"), py::is_method(cls), arg("debug") = false);
    py::cpp_function signature([](py::object, py::object) {}, py::name("Relaycast"), arg("self"),
                               arg("debug") = false);
    pyglue::set_guarded_init(cls, std::move(body), std::move(signature));

    cls.def("rtsp_to_rtsp_publish", &publish, arg("source"), arg("out"), arg("camera_id") = py::none(),
            "Starts ffmpeg republishing `source` to `out` and records it; 0 when the load refuses.")
        .def("check_stream_status", &check_stream_status, arg("out"),
             "The state text of the relay's process, or None.")
        .def("stop_stream", &stop_stream, arg("out"),
             "Kills the relay's process and deletes its row: 1, or 0.")
        .def("_kill_stream", &kill_stream, arg("out"),
             "Kills the relay's process and keeps its row: 1, or 0.")
        .def("restart_process", &restart_process, arg("stream"),
             "Ends the relay of a row and starts it again.");
}

}  // namespace relaycast
