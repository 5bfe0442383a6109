// Tunnel and relay records: the tables tunnels and ffmpeg_streams, each
// keyed by one UNIQUE column and written by insert-or-update.
#include "db.hpp"

namespace db {

namespace {

void add_tunnel(py::object self, py::object details) {
    for (const char* key : {"tunnel_key", "pid"}) {
        if (!has_key(details, key))
            pyglue::raise_value_error(std::string("Missing required tunnel detail: ") + key);
    }
    column_items(details, "tunnels", tunnel_columns);
    py::object key = details["tunnel_key"];
    py::list found =
        execute_own_query(self, "SELECT * FROM tunnels WHERE tunnel_key = ?", py::make_tuple(key));
    if (!found.empty()) {
        py::dict update;
        for (py::handle item : details.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (!py::str(pair[0]).equal(py::str("tunnel_key"))) update[pair[0]] = pair[1];
        }
        self.attr("update_tunnel")(key, update);
        return;
    }
    insert_row(self, "tunnels", tunnel_columns, details);
}

void add_ffmpeg_stream(py::object self, py::object details) {
    for (const char* key : {"source_url", "remote_stream_url", "pid"}) {
        if (!has_key(details, key)) pyglue::raise_value_error(std::string("Missing required key: ") + key);
    }
    column_items(details, "ffmpeg_streams", ffmpeg_columns);
    py::object key = details["remote_stream_url"];
    py::list found = execute_own_query(self, "SELECT * FROM ffmpeg_streams WHERE remote_stream_url = ?",
                                       py::make_tuple(key));
    if (!found.empty()) {
        self.attr("update_ffmpeg_stream")(key, details);
        return;
    }
    insert_row(self, "ffmpeg_streams", ffmpeg_columns, details);
}

}  // namespace

void register_tunnels_and_streams(py::class_<db_state>& cls) {
    using py::arg;
    cls.def("add_tunnel", &add_tunnel, arg("tunnel_details"),
            "Records a tunnel: updates the row of its key, else inserts one.")
        .def(
            "get_tunnel",
            [](py::object self, py::object key) {
                return first_row(execute_own_query(self, "SELECT * FROM tunnels WHERE tunnel_key = ?",
                                                   py::make_tuple(key)));
            },
            arg("tunnel_key"), "The tunnel row with this key, or None.")
        .def(
            "get_tunnel_by_local_ip_port",
            [](py::object self, py::object local_ip, py::object local_port) {
                return first_row(
                    execute_own_query(self, "SELECT * FROM tunnels WHERE local_ip = ? AND local_port = ?",
                                      py::make_tuple(local_ip, local_port)));
            },
            arg("local_ip"), arg("local_port"),
            "The first tunnel row of this local address and port, or None.")
        .def(
            "update_tunnel",
            [](py::object self, py::object key, py::object details) {
                update_row(self, "tunnels", "tunnel_key", tunnel_columns, key, details);
            },
            arg("tunnel_key"), arg("tunnel_details"),
            "Writes the given columns into the tunnel row of this key.")
        .def(
            "delete_tunnel",
            [](py::object self, py::object key) {
                execute_own_query(self, "DELETE FROM tunnels WHERE tunnel_key = ?", py::make_tuple(key));
            },
            arg("tunnel_key"), "Deletes the tunnel rows of this key.")
        .def(
            "delete_all_tunnels",
            [](py::object self) {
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
                return first_row(execute_own_query(
                    self, "SELECT * FROM ffmpeg_streams WHERE remote_stream_url = ?", py::make_tuple(url)));
            },
            arg("output_url"), "The relay row of this output address, or None.")
        .def(
            "update_ffmpeg_stream",
            [](py::object self, py::object url, py::object details) {
                update_row(self, "ffmpeg_streams", "remote_stream_url", ffmpeg_columns, url, details);
            },
            arg("output_url"), arg("stream_details"),
            "Writes the given columns into the relay row of this output address.")
        .def(
            "delete_ffmpeg_stream",
            [](py::object self, py::object url) {
                execute_own_query(self, "DELETE FROM ffmpeg_streams WHERE remote_stream_url = ?",
                                  py::make_tuple(url));
            },
            arg("output_url"), "Deletes the relay rows of this output address.")
        .def(
            "delete_all_streams",
            [](py::object self) {
                execute_own_query(self, "DELETE FROM ffmpeg_streams");
                execute_own_query(self, "VACUUM");
            },
            "Deletes every relay row and compacts the file.")
        .def(
            "get_all_ffmpeg_streams",
            [](py::object self) { return execute_own_query(self, "SELECT * FROM ffmpeg_streams"); },
            "Every relay row.");
}

}  // namespace db
