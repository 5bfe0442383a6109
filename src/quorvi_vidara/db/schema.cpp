// The five tables: their columns, the index classes that number them, and
// the schema that init_db creates and re_init_db creates anew.
#include "classes.hpp"
#include "db.hpp"
#include "quorvi/ascii.hpp"

namespace db {

namespace {

// IF NOT EXISTS lets init_db run again on an existing file, but it never alters a table that
// already exists. The UNIQUE columns of ffmpeg_streams and tunnels are the targets of the upserts.
// The REPLACE clause of remote_port_mapping makes a repeated triple replace its row instead of
// failing.
const char* const schema[] = {
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS cameras (id INTEGER PRIMARY KEY AUTOINCREMENT, ip_address TEXT, "
    "port_number INTEGER, username TEXT, password TEXT, stream_url TEXT, profile_token TEXT, "
    "remote_stream_url TEXT, stream_status INTEGER DEFAULT 0, manufacturer TEXT, model TEXT, "
    "firmware_version TEXT, serial_number TEXT, hardware_id TEXT, resolution TEXT, fps INTEGER, "
    "bitrate INTEGER, encoding TEXT, hostname TEXT, UNIQUE(ip_address,port_number,profile_token))",
    "CREATE TABLE IF NOT EXISTS ffmpeg_streams (source_url TEXT, remote_stream_url TEXT UNIQUE, "
    "pid INTEGER, camera_id INTEGER)",
    "CREATE TABLE IF NOT EXISTS tunnels (tunnel_key TEXT UNIQUE, pid INTEGER, local_ip TEXT, "
    "local_port INTEGER, remote_port INTEGER, ssh_user TEXT, camera_id INTEGER)",
    "CREATE TABLE IF NOT EXISTS remote_port_mapping (ip_address TEXT, port_number INTEGER, "
    "remote_port INTEGER, UNIQUE(ip_address,port_number,remote_port) ON CONFLICT REPLACE)",
};

// A plain class of column positions (ID = 0, ...), as the host's class
// statement would make it.
template <size_t N>
void make_index_class(py::module_& m, const char* name, const char* const (&columns)[N], const char* doc) {
    // Each name is the column upper-cased, with its list position as the value. For example,
    // {"tunnel_key", "pid", ...} gives TUNNEL_KEY = 0 and PID = 1. These positions index SELECT *
    // rows only while each list keeps its table's column order.
    py::dict members;
    for (size_t i = 0; i < N; ++i) {
        members[py::str(quorvi::ascii::uppered(columns[i]))] = py::int_(i);
    }
    members["__doc__"] = doc;
    pyglue::plain_class(m, name, members);
}

void init_db(py::object self) {
    // Each statement is its own transaction, so a failure leaves the tables created before it in
    // place.
    for (const char* statement : schema) execute_own_query(self, statement);
}

void re_init_db(py::object self) {
    // os.remove raises FileNotFoundError when the file is missing, and then no table is created.
    py::module_::import("os").attr("remove")(self.attr("_DB__database_path"));
    // Called through the attribute, so a replaced init_db is the one that runs.
    self.attr("init_db")();
}

}  // namespace

void register_index_classes(py::module_& m) {
    make_index_class(m, "CameraTableIndex", camera_columns, "Column positions in a row of `cameras`.");
    make_index_class(m, "FFMPEGTableIndex", ffmpeg_columns, "Column positions in a row of `ffmpeg_streams`.");
    make_index_class(m, "TunnelTableIndex", tunnel_columns, "Column positions in a row of `tunnels`.");
    make_index_class(m, "RemotePortMappingTableIndex", port_mapping_columns,
                     "Column positions in a row of `remote_port_mapping`.");
}

void register_schema(py::class_<db_state>& cls) {
    cls.def("init_db", &init_db, "Creates the five tables that do not exist.")
        .def("re_init_db", &re_init_db, "Deletes the store's file and creates the tables again, empty.");
}

}  // namespace db
