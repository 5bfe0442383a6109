/*
 * Shared machinery for services that run child processes and record them in a database table.
 * supervised pairs a native child tracker with row accessors and table method names, and
 * reconciles rows with running processes. Writes are updates that name the expected pid and are
 * retried on a miss; a child that cannot be recorded is ended. restart_scope marks, per thread, a
 * key being restarted, so record updates the row naming the old pid. monitor_loop polls internet
 * access every 15 seconds and calls the loss, restore or running step on the service object.
 */
#include "supervision.hpp"

#include "process_glue.hpp"
#include "quorvi/process.hpp"
#include "title.hpp"
#include "waits.hpp"

namespace pyglue {

namespace proc = quorvi::process;

namespace {

// A load average above this makes load_refused turn a start down; exactly 90.0 still passes.
constexpr double load_limit = 90.0;
// How long a replaced process is given to end before the new one starts.
constexpr int replaced_wait_ms = 2000;

// The innermost restart of this thread; touched with the GIL held.
thread_local restart_scope* current_restart = nullptr;

// Walks from the innermost scope outward, comparing keys with Python ==, so the nearest scope for
// a key wins.
restart_scope* restart_of(py::handle key) {
    for (restart_scope* s = current_restart; s != nullptr; s = s->outer)
        if (s->key.equal(key)) return s;
    return nullptr;
}

py::object db_of(py::handle self) { return self.attr("db"); }

}  // namespace

// Re-reads self.DEBUG at every call.
bool debug(py::handle self) { return truthy(self.attr("DEBUG")); }

// DEBUG, wayline and db must be set before drop_stale, which reads db through self. _initialized
// is set last, only after every step has succeeded.
void init_service(py::handle self, py::handle debug, const char* module, supervised& service,
                  const char* read_all, const std::function<py::object(py::handle row)>& key_of,
                  const char* line) {
    py::module_ m = py::module_::import(module);
    self.attr("DEBUG") = debug;
    self.attr("wayline") = m.attr("Wayline")();
    self.attr("db") = m.attr("DB")();
    // Children that still run stay recorded, so any process (a monitor of
    // its own, a second host) supervises and stops them.
    service.drop_stale(self, db_of(self).attr(read_all)(), key_of);
    print(line);
    self.attr("_initialized") = true;
}

bool load_refused(const char* line) {
    if (native_call([] { return proc::load_mean(); }) <= load_limit) return false;
    print(line);
    return true;
}

// ---- supervised ----

supervised::supervised(proc::command_match match, proc::end_mode mode, table names, pid_cell pid_of,
                       row_command command_of)
    : children_(match, mode), table_(names), pid_of_(std::move(pid_of)), command_of_(std::move(command_of)) {}

py::object supervised::row(py::handle self, py::handle key) const {
    return db_of(self).attr(table_.get_row)(key);
}

// Gives None when there is no row, no pid cell or no command. Otherwise it gives the tracker's
// state text, or None when the tracker has none. A pid cell that is not a number becomes -1
// through pid_value.
py::object supervised::state(py::handle self, py::handle row) {
    if (row.is_none()) return py::none();
    py::object cell = pid_of_(row);
    if (cell.is_none()) return py::none();
    std::optional<command> argv = command_of_(self, row);
    if (!argv) return py::none();
    long long pid = pid_value(cell);
    auto state = native_call([&] { return children_.state(pid, *argv); });
    return state ? py::object(py::str(*state)) : py::object(py::none());
}

bool supervised::end(py::handle self, py::handle row) {
    std::optional<command> argv = command_of_(self, row);
    if (!argv) return false;
    // Gives false when the row has no command.
    return end_process(pid_value(pid_of_(row)), *argv);
}

bool supervised::end_process(long long pid, const command& argv) {
    return native_call([&] { return children_.end_with_session(pid, argv); });
}

bool supervised::end_every(py::handle self, py::handle row) {
    std::optional<command> argv = command_of_(self, row);
    if (!argv) return false;
    long long pid = pid_value(pid_of_(row));
    return native_call([&] { return children_.end_every(pid, *argv); });
}

// Ends a recorded process whose command differs from argv and waits up to 2000 ms, polling
// signals. The row read at the start is returned either way.
py::object supervised::end_replaced(py::handle self, py::handle key, const command& argv) {
    py::object recorded = row(self, key);
    if (recorded.is_none() || pid_of_(recorded).is_none()) return recorded;
    std::optional<command> own = command_of_(self, recorded);
    // A row with no command, or with the same command, is left alone.
    if (!own || *own == argv) return recorded;
    long long pid = pid_value(pid_of_(recorded));
    without_gil([&](signal_poll& poll) {
        return children_.end_and_wait(pid, *own, replaced_wait_ms, poll.callback());
    });
    return recorded;
}

std::optional<int> supervised::recorded_running(py::handle self, py::handle row, const command& argv) {
    if (row.is_none() || pid_of_(row).is_none()) return std::nullopt;
    std::optional<command> own = command_of_(self, row);
    if (!own || *own != argv) return std::nullopt;
    long long pid = pid_value(pid_of_(row));
    if (!native_call([&] { return children_.adoptable(pid, argv); })) return std::nullopt;
    return static_cast<int>(pid);
}

std::optional<int> supervised::find_running(const command& argv) {
    return native_call([&] { return children_.find_running(argv); });
}

int supervised::start(const command& argv) {
    return native_call([&] { return children_.start(argv); });
}

void supervised::reap() {
    native_call([&] { children_.reap(); });
}

bool supervised::names(py::handle self, py::handle key, py::handle pid) const {
    py::object recorded = row(self, key);
    // True only when a row exists and its pid cell equals pid by Python ==, so 42 equals 42.0.
    return !recorded.is_none() && pid_of_(recorded).equal(pid);
}

void supervised::drop_stale(py::handle self, py::handle rows,
                            const std::function<py::object(py::handle row)>& key_of) {
    // Deletes each row whose state is None, passing its key and recorded pid to delete_naming.
    for (py::handle row : py::iter(rows)) {
        try {
            if (!state(self, row).is_none()) continue;
        } catch (const proc::error& e) {
            // A state read refused for lack of access keeps the row, as a running process would.
            if (e.what_kind == proc::error::kind::access_denied) continue;
            throw;
        }
        store_write(self, table_.delete_naming, py::make_tuple(key_of(row), pid_of_(row)));
    }
}

bool supervised::store_write(py::handle self, const char* method, const py::tuple& args) const {
    // Calls the named db method and takes the Python truth of its result as success.
    return truthy(db_of(self).attr(method)(*args));
}

supervised::written supervised::record(py::handle self, py::handle key, const py::dict& record,
                                       py::handle before, long long pid) {
    auto insert = [&] {
        return store_write(self, table_.insert_new, py::make_tuple(record)) ? written::yes : written::lost;
    };
    // Inside a restart of this key, the update names the old pid from the scope. There is no
    // retry: a miss gives refused.
    if (restart_scope* restart = restart_of(key))
        return store_write(self, table_.update_naming, py::make_tuple(key, record, restart->pid))
                   ? written::yes
                   : written::refused;
    // With no earlier row, this inserts; a falsy insert gives lost.
    if (before.is_none()) return insert();
    py::object expected = pid_of_(before);
    // Updates naming the expected pid. On a miss, it re-reads the row and inserts if the row is
    // gone, or else retries with the pid now recorded. The loop leaves only by a successful write,
    // an insert or an exception.
    for (;;) {
        if (store_write(self, table_.update_naming, py::make_tuple(key, record, expected)))
            return written::yes;
        py::object now = row(self, key);
        if (now.is_none()) return insert();
        // A restart recorded its own process since `before` was read: this
        // create is the later word, so that process ends rather than running
        // on unrecorded.
        expected = pid_of_(now);
        // A recorded process other than ours is ended before the retry; our own pid is never ended
        // here.
        if (pid_value(expected) != pid) end(self, now);
    }
}

supervised::written supervised::start_and_record(py::handle self, py::handle key, const command& argv,
                                                 py::handle before, const make_record& record_of) {
    // The child starts before it is recorded, and every path that fails to record it ends it
    // again.
    int pid = start(argv);
    written result;
    try {
        result = record(self, key, record_of(pid), before, pid);
    } catch (...) {
        // Unrecorded, no stop could reach it. Ended here without a signal
        // check (the GIL let go for the process table's reading), so the
        // error that is on its way is the one that passes.
        try {
            end_process(pid, argv);
        } catch (const quorvi::process::error&) {
        }
        throw;
    }
    // For lost or refused, the child is ended and the result tells the caller which happened.
    if (result != written::yes) end_process(pid, argv);
    return result;
}

// Returns 1 when a process was ended, or when the row was deleted and gone_line is null. Otherwise
// it returns 0, printing gone_line when the row was deleted with nothing ended.
int supervised::stop(py::handle self, py::handle key, const char* gone_line) {
    bool ended_one = false;
    for (;;) {
        py::object recorded = row(self, key);
        if (recorded.is_none()) return ended_one ? 1 : 0;
        py::object pid = pid_of_(recorded);
        if (pid.is_none()) return ended_one ? 1 : 0;
        // end_every sits left of ||, so it runs on every pass; once ended_one is true it stays
        // true across retries.
        ended_one = end_every(self, recorded) || ended_one;
        if (store_write(self, table_.delete_naming, py::make_tuple(key, pid))) {
            if (ended_one || gone_line == nullptr) return 1;
            print(gone_line);
            return 0;
        }
        // A restart recorded a new process since the row was read: that one is stopped too.
    }
}

// ---- restart_scope ----

restart_scope::restart_scope(py::object key_, py::object pid_)
    : key(std::move(key_)), pid(std::move(pid_)), outer(current_restart) {
    // Pushes onto the thread's chain, so scopes must be destroyed in reverse order of creation, as
    // locals are.
    current_restart = this;
}

// Pops back to the enclosing scope.
restart_scope::~restart_scope() { current_restart = outer; }

// ---- the monitor ----

bool is_alive(py::handle state) {
    // Only these four texts count as alive. None or any other state, such as "zombie", leads to a
    // restart.
    for (const char* alive : {"running", "sleeping", "waking", "idle"})
        if (state.equal(py::str(alive))) return true;
    return false;
}

void monitor_loop(py::object self, const monitor_steps& steps) {
    print(steps.first_line);
    process_title().set(steps.title);
    // previous starts true, so a first pass without internet runs on_loss, and a first pass with
    // internet runs on_running rather than on_restore.
    bool previous = true;
    try {
        for (;;) {
            bool has_internet = truthy(self.attr("wayline").attr("check_internet_access")());
            py::object rows = self.attr("db").attr(steps.read_rows)();
            if (!has_internet && previous) {
                self.attr(steps.on_loss)(rows);
            } else if (has_internet && !previous) {
                self.attr(steps.on_restore)(rows);
            } else if (has_internet) {
                self.attr(steps.on_running)(rows);
            }
            previous = has_internet;
            waiting_call(py::module_::import("time").attr("sleep"), 15);
        }
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt ends the loop quietly; any other error propagates.
        if (e.matches(PyExc_KeyboardInterrupt)) return;
        throw;
    }
}

void for_each_row(py::handle self, py::handle rows, const char* line, const char* step,
                  const std::function<py::object(py::handle row)>& arg) {
    // The debug line prints once per call, even when there are no rows.
    if (debug(self)) print(line);
    for (py::handle row : py::iter(rows)) self.attr(step)(arg(row));
}

void monitor_running(supervised& service, py::handle self, py::handle rows, const char* status,
                     const char* restart, const std::function<py::object(py::handle row)>& key_of,
                     const std::function<void(py::handle key)>& line) {
    // A child ended by the previous pass is reaped here, also when no row is left to check.
    service.reap();
    for (py::handle row : py::iter(rows)) {
        py::object key = key_of(row);
        // Calls the status method per row. A row whose state is not alive is handed whole to the
        // restart method.
        if (is_alive(self.attr(status)(key))) continue;
        if (debug(self)) line(key);
        self.attr(restart)(row);
    }
}

}  // namespace pyglue
