// Tunnel and relay records: the tables tunnels and ffmpeg_streams, each
// keyed by one UNIQUE column and written by insert-or-update; and the
// conditional writes through which the tunnel and relay services record and
// remove their children (not part of the public API).
#include "db.hpp"

namespace db {

namespace {

// Checks presence only, in the listed order, so a record lacking both keys reports tunnel_key. A
// key whose value is None passes. For a dict, has_key tests its keys.
void check_tunnel(py::handle details) {
    for (const char* key : {"tunnel_key", "pid"}) {
        if (!has_key(details, key))
            pyglue::raise_value_error(std::string("Missing required tunnel detail: ") + key);
    }
}

// Reports the first missing key in list order. For example, a record holding only pid is refused
// for source_url.
void check_stream(py::handle details) {
    for (const char* key : {"source_url", "remote_stream_url", "pid"}) {
        if (!has_key(details, key)) pyglue::raise_value_error(std::string("Missing required key: ") + key);
    }
}

// Insert-or-update as one statement, so that writers of one new key at once
// all succeed and the later record stays: the row of the key takes the
// record's columns (the key itself stays), else one is inserted. A NULL key
// never conflicts, so each such record is a new row.
void add_tunnel(py::object self, py::object details) {
    // The check runs before any statement, so a refused record writes nothing.
    check_tunnel(details);
    // Column names come only from tunnel_columns, so a key of the record that is not one of them
    // raises ValueError before the statement runs.
    upsert_row(self, "tunnels", "tunnel_key", tunnel_columns, details);
}

void add_ffmpeg_stream(py::object self, py::object details) {
    check_stream(details);
    // remote_stream_url is the UNIQUE column of ffmpeg_streams, which the ON CONFLICT target of
    // the upsert needs.
    upsert_row(self, "ffmpeg_streams", "remote_stream_url", ffmpeg_columns, details);
}

}  // namespace

// Every method bound here runs its statement through execute_own_query, that is, through
// self.execute_query. Each statement therefore runs on a connection of its own, and a replaced
// execute_query applies to all of them.
void register_tunnels_and_streams(py::class_<db_state>& cls) {
    using py::arg;
    cls.def("add_tunnel", &add_tunnel, arg("tunnel_details"),
            "Records a tunnel: updates the row of its key, else inserts one.")
        .def(
            "get_tunnel",
            [](py::object self, py::object key) {
                // tunnel_key is UNIQUE, so at most one non-NULL row matches. Because `= ?` never
                // matches NULL, get_tunnel(None) returns None even when rows without a key exist.
                return first_row(execute_own_query(self, "SELECT * FROM tunnels WHERE tunnel_key = ?",
                                                   py::make_tuple(key)));
            },
            arg("tunnel_key"), "The tunnel row with this key, or None.")
        .def(
            "get_tunnel_by_local_ip_port",
            [](py::object self, py::object local_ip, py::object local_port) {
                // Neither column is unique and there is no ORDER BY, so with several matches the
                // row returned is whichever SQLite yields first.
                return first_row(
                    execute_own_query(self, "SELECT * FROM tunnels WHERE local_ip = ? AND local_port = ?",
                                      py::make_tuple(local_ip, local_port)));
            },
            arg("local_ip"), arg("local_port"),
            "The first tunnel row of this local address and port, or None.")
        .def(
            "update_tunnel",
            [](py::object self, py::object key, py::object details) {
                // Details with no columns write nothing and raise nothing. A tunnel_key among the
                // details is written too, which renames the row.
                update_row(self, "tunnels", "tunnel_key", tunnel_columns, key, details);
            },
            arg("tunnel_key"), arg("tunnel_details"),
            "Writes the given columns into the tunnel row of this key.")
        .def(
            "delete_tunnel",
            [](py::object self, py::object key) {
                // With `=`, a None key deletes nothing. A non-NULL key matches at most one row.
                execute_own_query(self, "DELETE FROM tunnels WHERE tunnel_key = ?", py::make_tuple(key));
            },
            arg("tunnel_key"), "Deletes the tunnel rows of this key.")
        .def(
            "delete_all_tunnels",
            [](py::object self) {
                // Two separate statements on two connections: if VACUUM fails, the rows are
                // already gone. VACUUM cannot run inside a transaction, so it cannot share the
                // DELETE's statement.
                execute_own_query(self, "DELETE FROM tunnels");
                execute_own_query(self, "VACUUM");
            },
            "Deletes every tunnel row and compacts the file.")
        .def(
            "get_all_tunnels",
            [](py::object self) { return execute_own_query(self, "SELECT * FROM tunnels"); },
            "Every tunnel row.")
        .def("add_ffmpeg_stream", &add_ffmpeg_stream, arg("stream_details"),
             "Records a relay: updates the row of its output address, else inserts one.")
        .def(
            "get_ffmpeg_stream",
            [](py::object self, py::object url) {
                // As for get_tunnel, a None address matches no row because `= ?` never matches
                // NULL.
                return first_row(execute_own_query(
                    self, "SELECT * FROM ffmpeg_streams WHERE remote_stream_url = ?", py::make_tuple(url)));
            },
            arg("output_url"), "The relay row of this output address, or None.")
        .def(
            "update_ffmpeg_stream",
            [](py::object self, py::object url, py::object details) {
                // Like update_tunnel, this writes nothing for empty details and also rewrites
                // remote_stream_url if the details name it.
                update_row(self, "ffmpeg_streams", "remote_stream_url", ffmpeg_columns, url, details);
            },
            arg("output_url"), arg("stream_details"),
            "Writes the given columns into the relay row of this output address.")
        .def(
            "delete_ffmpeg_stream",
            [](py::object self, py::object url) {
                // A None address deletes nothing. Rows without an address are removed only by the
                // conditional delete below.
                execute_own_query(self, "DELETE FROM ffmpeg_streams WHERE remote_stream_url = ?",
                                  py::make_tuple(url));
            },
            arg("output_url"), "Deletes the relay rows of this output address.")
        .def(
            "delete_all_streams",
            [](py::object self) {
                // The DELETE is committed before VACUUM runs, so a failed VACUUM keeps the table
                // empty.
                execute_own_query(self, "DELETE FROM ffmpeg_streams");
                execute_own_query(self, "VACUUM");
            },
            "Deletes every relay row and compacts the file.")
        .def(
            "get_all_ffmpeg_streams",
            [](py::object self) { return execute_own_query(self, "SELECT * FROM ffmpeg_streams"); },
            "Every relay row.");

    // The services' conditional writes: True when a row was written.
    cls.def(
           "_add_tunnel_if_new",
           [](py::object self, py::object details) {
               // Both the missing-key check and the unknown-column check raise before any row is
               // written.
               check_tunnel(details);
               // Returns False when any uniqueness conflict stops the insert. A None key never
               // conflicts, so such a record is always inserted and returns True.
               return insert_row_if_new(self, "tunnels", "tunnel_key", tunnel_columns, details);
           },
           arg("tunnel_details"), "Inserts the record unless a row has its key.")
        .def(
            "_update_tunnel_if_pid",
            [](py::object self, py::object key, py::object details, py::object pid) {
                // Uses IS, so a None key or pid matches NULL. The key column is dropped from SET,
                // and empty details raise ValueError. For example, key "k1", details {"pid": 42},
                // pid 7 binds 42, "k1", 7 and returns True only if that row held pid 7.
                return update_row_naming(self, "tunnels", "tunnel_key", tunnel_columns, key, details, pid);
            },
            arg("tunnel_key"), arg("tunnel_details"), arg("pid"),
            "Updates the row of the key while it records the process id `pid`.")
        .def(
            "_delete_tunnel_if_pid",
            [](py::object self, py::object key, py::object pid) {
                // True when at least one row was deleted. With a None key, every keyless row
                // holding that pid goes.
                return delete_row_naming(self, "tunnels", "tunnel_key", key, pid);
            },
            arg("tunnel_key"), arg("pid"),
            "Deletes the row of the key (None: the rows without one) while it records the process id `pid`.")
        .def(
            "_add_ffmpeg_stream_if_new",
            [](py::object self, py::object details) {
                check_stream(details);
                // Same as the tunnel variant: False on a conflict over remote_stream_url, True for
                // a None address.
                return insert_row_if_new(self, "ffmpeg_streams", "remote_stream_url", ffmpeg_columns,
                                         details);
            },
            arg("stream_details"), "Inserts the record unless a row has its output address.")
        .def(
            "_update_ffmpeg_stream_if_pid",
            [](py::object self, py::object url, py::object details, py::object pid) {
                // The row's address stays as given even if the details name remote_stream_url,
                // because that column is skipped from SET.
                return update_row_naming(self, "ffmpeg_streams", "remote_stream_url", ffmpeg_columns, url,
                                         details, pid);
            },
            arg("output_url"), arg("stream_details"), arg("pid"),
            "Updates the row of the output address while it records the process id `pid`.")
        .def(
            "_delete_ffmpeg_stream_if_pid",
            [](py::object self, py::object url, py::object pid) {
                // RETURNING yields one row per deleted row, so True means at least one row matched
                // both the address and the pid.
                return delete_row_naming(self, "ffmpeg_streams", "remote_stream_url", url, pid);
            },
            arg("output_url"), arg("pid"),
            "Deletes the row of the output address (None: the rows without one) while it records the "
            "process id `pid`.");
}

}  // namespace db
