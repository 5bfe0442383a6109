// What the tunnel and relay services share: construction, the debug switch,
// the children they start, adopt, check and end, the load gate, how their
// rows are written and removed, and the monitor loop with its handlers. Each
// service keeps only its command, its row and its texts.
//
// Every child is accounted for: one that was started runs only while a row
// records it, and a host's stop is final, whatever process runs the monitor
// and whatever state the row's process is in. The store's conditional writes
// hold only while the row names the id read first:
// - a restart records its new process only while the row still names the
//   process id the restart read; when the row is gone or names another, it
//   ends the child it started instead;
// - a host's create that replaces a row does the same with the id it read,
//   and when a restart recorded another process meanwhile, it ends that one
//   and writes over it (so no restart's child runs on unrecorded);
// - a create of a key without a row inserts only while there is still none;
//   the one that lost to another create ends its child and goes on as a
//   create that found the row (it adopts the other's child);
// - a create whose record fails (the store locked, an interrupt) ends the
//   child it started before the error goes on;
// - the host's stop (stop_tunnel, stop_stream) deletes the row only while it
//   names the id it read, whether that process was running or gone; when a
//   restart recorded a new process meanwhile, it reads again and ends that one
//   too. It also ends every other process that runs the row's command (a
//   child whose record never got written, the program a wrapper forked).
//   The monitor's own stops, inside its restart and loss handling
//   (_terminate_tunnel, _kill_stream), end the same processes and keep the
//   row.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pyglue.hpp"
#include "quorvi/supervisor.hpp"

namespace pyglue {

using command = std::vector<std::string>;

// The service's DEBUG, looked up at each use.
bool debug(py::handle self);

class supervised;

// A first construction: DEBUG, wayline and db from the names bound on
// `module`, the removal of the rows (read by the store's `read_all`) that no
// process answers for any more (supervised::drop_stale), the console line
// `line`, and last _initialized: a construction that fails is tried again by
// the next one.
void init_service(py::handle self, py::handle debug, const char* module, supervised& service,
                  const char* read_all, const std::function<py::object(py::handle row)>& key_of,
                  const char* line);

// True when the mean of CPU and memory load is above 90 percent; then `line`
// is printed, whatever DEBUG holds. A mean of exactly 90 passes.
bool load_refused(const char* line);

// One service's children and its table of rows.
class supervised {
public:
    // The store's methods for the service's rows.
    struct table {
        const char* get_row;        // the read by key
        const char* insert_new;     // the insert unless the key has a row (true when written)
        const char* update_naming;  // the update while the row names a process id (true when written)
        const char* delete_naming;  // the delete while the row names a process id (true when written)
    };
    // The process id cell of a row; and the command rebuilt from a row, or
    // nullopt when the row cannot name one (no process of ours runs it).
    using pid_cell = std::function<py::object(py::handle row)>;
    using row_command = std::function<std::optional<command>(py::handle self, py::handle row)>;
    // What became of a record: written; refused (inside a restart, the row no
    // longer names the id the restart read); lost (another create inserted
    // the key since this one found no row).
    enum class written { yes, refused, lost };
    using make_record = std::function<py::dict(long long pid)>;

    supervised(quorvi::process::command_match match, quorvi::process::end_mode mode, table names,
               pid_cell pid_of, row_command command_of);

    // The row recorded under `key`, or none.
    py::object row(py::handle self, py::handle key) const;

    // The state text of the row's process, or none: no row, no process id, a
    // process id that is no number or out of range, or a process that is
    // gone, runs another command line or is another user's.
    py::object state(py::handle self, py::handle row);

    // Ends the process of a row that has a process id, with what it forked
    // (end_process); false when there is no such process (as for state()).
    // Access denied passes.
    bool end(py::handle self, py::handle row);

    // Ends `pid` while it runs `argv`, and the processes of the session it
    // leads that run `argv` (the program a wrapper script forked); false when
    // there is no such process.
    bool end_process(long long pid, const command& argv);

    // end() of the row's process and of every other process that runs the
    // row's command (the program a wrapper forked, a child whose record was
    // never written); true when the row's own process was there.
    bool end_every(py::handle self, py::handle row);

    // One process per key: the process recorded under `key`, when it is still
    // the row's own and runs another command than `argv`, is ended, with
    // every other process that runs that command, and gone before a new one
    // starts. Gives the row as read (none without one), for record().
    py::object end_replaced(py::handle self, py::handle key, const command& argv);

    // The process id `row` records, when that process runs `argv` and was
    // not asked to end: a create that finds it adopts it rather than start
    // another (another create recorded it after this one's listing).
    std::optional<int> recorded_running(py::handle self, py::handle row, const command& argv);

    // A running process with `argv` to adopt (never one asked to end).
    std::optional<int> find_running(const command& argv);

    // Starts `argv` detached; its child is reaped here.
    int start(const command& argv);

    // Reaps the ended children started here.
    void reap();

    // Writes `record` (a row's mapping, `key` under the key column, process
    // `pid`) after a create that read the row `before` (end_replaced). Inside
    // a restart of `key` (restart_scope) only while the row still names the
    // process id the restart read. Otherwise (a host's create): while the row
    // still names the process of `before`, else after ending the process a
    // restart recorded meanwhile; without a row, only while there is still
    // none.
    written record(py::handle self, py::handle key, const py::dict& record, py::handle before, long long pid);

    // Starts `argv` and records it as record() does. The child ends again
    // when its record is not written (refused, lost) or fails (the error then
    // passes).
    written start_and_record(py::handle self, py::handle key, const command& argv, py::handle before,
                             const make_record& record_of);

    // The host's stop of `key`: ends the row's process and every other that
    // runs its command, and deletes the row while it still names the process
    // read, reading again when a restart recorded another meanwhile. 0
    // without a row or without a process id (the row stays). The row goes
    // also when its process was already gone: then, with `gone_line`, that
    // line is printed and the result is 0; without, the result is 1.
    int stop(py::handle self, py::handle key, const char* gone_line);

    // True when the row of `key` exists and names `pid` (a row cell).
    bool names(py::handle self, py::handle key, py::handle pid) const;

    // Deletes each of `rows` whose process no longer runs the row's command
    // (state() gives none: what a reboot or a crash left), only while the row
    // still names the process id read; `key_of` gives a row's key. A row whose
    // process denies access is kept.
    void drop_stale(py::handle self, py::handle rows,
                    const std::function<py::object(py::handle row)>& key_of);

private:
    // Calls the store method `method` with `args`; true when it wrote a row.
    bool store_write(py::handle self, const char* method, const py::tuple& args) const;

    quorvi::process::supervisor children_;
    table table_;
    pid_cell pid_of_;
    row_command command_of_;
};

// While it lives, a create of `key` on this thread is part of a restart that
// read `pid` from the row: supervised::record writes only while the row still
// names it.
class restart_scope {
public:
    restart_scope(py::object key, py::object pid);
    ~restart_scope();
    restart_scope(const restart_scope&) = delete;
    restart_scope& operator=(const restart_scope&) = delete;

    py::object key, pid;
    restart_scope* outer;
};

// "running", "sleeping", "waking" or "idle", by exact text.
bool is_alive(py::handle state);

// The names of one service's monitor: console line, process title, the store
// method that reads every row, and the service's three handlers.
struct monitor_steps {
    const char* first_line;
    const char* title;
    const char* read_rows;
    const char* on_loss;
    const char* on_restore;
    const char* on_running;
};

// Prints the first line, sets the process title, then repeats until an
// interrupt: check the internet through `self.wayline`, read the rows through
// `self.db`, call the handler for the change (lost, restored, still up; nothing
// while it stays down) and pause 15 s through the host's `time.sleep`. The
// internet counts as up before the first pass. KeyboardInterrupt ends the loop
// quietly; every other error passes.
void monitor_loop(py::object self, const monitor_steps& steps);

// The handlers' walk over the rows of a pass: the debug line `line` when DEBUG
// is set, then `step` called on `self` with `arg(row)` for each row in order.
void for_each_row(py::handle self, py::handle rows, const char* line, const char* step,
                  const std::function<py::object(py::handle row)>& arg);

// The pass while the internet stays up: reaps, then asks `status` for each
// row by `key_of(row)`; a state that is not alive gets `line(key)` printed
// when DEBUG is set and `restart` called with the whole row.
void monitor_running(supervised& service, py::handle self, py::handle rows, const char* status,
                     const char* restart, const std::function<py::object(py::handle row)>& key_of,
                     const std::function<void(py::handle key)>& line);

}  // namespace pyglue
