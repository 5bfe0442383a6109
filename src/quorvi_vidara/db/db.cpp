// quorvi_vidara.db: the SQLite store behind the class DB.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "errors.hpp"
#include "pyglue.hpp"
#include "quorvi/sqlite.hpp"
#include "quorvi/url.hpp"

namespace {

namespace sql = quorvi::sqlite;

struct db_state {};

const char* const camera_columns[] = {
    "id",         "ip_address",       "port_number",       "username",      "password",
    "stream_url", "profile_token",    "remote_stream_url", "stream_status", "manufacturer",
    "model",      "firmware_version", "serial_number",     "hardware_id",   "resolution",
    "fps",        "bitrate",          "encoding",          "hostname"};
const char* const ffmpeg_columns[] = {"source_url", "remote_stream_url", "pid", "camera_id"};
const char* const tunnel_columns[] = {"tunnel_key",  "pid",      "local_ip", "local_port",
                                      "remote_port", "ssh_user", "camera_id"};
const char* const port_mapping_columns[] = {"ip_address", "port_number", "remote_port"};

// The 17 columns that add_camera writes, in insert order.
const char* const camera_insert_columns[] = {
    "ip_address",        "port_number",  "username", "password",         "stream_url",    "profile_token",
    "remote_stream_url", "manufacturer", "model",    "firmware_version", "serial_number", "hardware_id",
    "resolution",        "fps",          "bitrate",  "encoding",         "hostname"};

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
py::object make_index_class(py::module_& m, const char* name, const char* const (&columns)[N]) {
    py::dict members;
    for (size_t i = 0; i < N; ++i) {
        std::string upper = columns[i];
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        members[py::str(upper)] = py::int_(i);
    }
    return pyglue::plain_class(m, name, members);
}

// A text's UTF-8 bytes; one that has none (lone surrogates) raises UnicodeEncodeError, as the host's binding
// does.
std::string utf8_bytes(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// Python value -> SQLite value, as the host's sqlite3 binding converts them.
sql::value to_sqlite_value(py::handle v, size_t position) {
    if (v.is_none()) return std::monostate{};
    PyObject* o = v.ptr();
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
            throw py::error_already_set();
        }
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<std::int64_t>(n);
    }
    if (PyFloat_CheckExact(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_CheckExact(o)) return utf8_bytes(v);
    if (PyBytes_CheckExact(o)) return sql::blob{std::string(v.cast<py::bytes>())};

    py::module_ sqlite3 = py::module_::import("sqlite3");
    py::object adapter =
        sqlite3.attr("adapters")
            .attr("get")(py::make_tuple(py::type::handle_of(v), sqlite3.attr("PrepareProtocol")));
    if (!adapter.is_none()) return to_sqlite_value(adapter(v), position);

    if (PyLong_Check(o)) {
        auto exact = py::reinterpret_steal<py::object>(PyNumber_Long(o));
        if (!exact) throw py::error_already_set();
        return to_sqlite_value(exact, position);
    }
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) return utf8_bytes(v);
    if (PyObject_CheckBuffer(o)) {
        py::buffer_info info = py::reinterpret_borrow<py::buffer>(v).request();
        return sql::blob{
            std::string(static_cast<const char*>(info.ptr), static_cast<size_t>(info.size * info.itemsize))};
    }
    pyglue::raise_sqlite3("ProgrammingError", "Error binding parameter " + std::to_string(position) +
                                                  ": type '" + pyglue::type_name(v) + "' is not supported");
}

py::object to_python_value(const sql::value& v, const std::string& column) {
    if (auto* n = std::get_if<std::int64_t>(&v)) return py::int_(*n);
    if (auto* d = std::get_if<double>(&v)) return py::float_(*d);
    if (auto* s = std::get_if<std::string>(&v)) {
        PyObject* text = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), nullptr);
        if (!text) {
            PyErr_Clear();
            // The text itself stays out of the message: it may be a stored password.
            pyglue::raise_sqlite3("OperationalError", "Could not decode to UTF-8 column '" + column + "'");
        }
        return py::reinterpret_steal<py::object>(text);
    }
    if (auto* b = std::get_if<sql::blob>(&v)) return py::bytes(b->bytes);
    return py::none();
}

std::vector<sql::value> to_sqlite_parameters(py::handle params) {
    std::vector<sql::value> out;
    if (params.is_none() || !pyglue::truthy(params)) return out;
    if (PyDict_Check(params.ptr())) {
        pyglue::raise_sqlite3("ProgrammingError",
                              "Binding 1 has no name, but you supplied a dictionary (which has only names).");
    }
    if (!PySequence_Check(params.ptr()))
        pyglue::raise_sqlite3("ProgrammingError", "parameters are of unsupported type");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(params);
    size_t n = seq.size();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(to_sqlite_value(seq[i], i + 1));
    return out;
}

// The database file is created 0600 before SQLite first opens it: it holds
// camera and Wi-Fi passwords. A path SQLite cannot open is left to SQLite.
void create_private_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::string database_path(py::handle self) {
    auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(self.attr("_DB__database_path").ptr()));
    if (!path) throw py::error_already_set();
    return path.cast<std::string>();
}

py::list execute_query(py::object self, py::object query, py::object params) {
    if (!PyUnicode_Check(query.ptr())) {
        pyglue::raise_type_error("execute() argument 1 must be str, not " + pyglue::type_name(query));
    }
    std::string path = database_path(self);
    std::string text = utf8_bytes(query);
    std::vector<sql::value> values = to_sqlite_parameters(params);
    sql::result result;
    try {
        result = pyglue::without_gil([&](pyglue::signal_poll& poll) {
            create_private_file(path);
            sql::options opts;
            opts.interrupted = poll.callback();
            return sql::execute(path, text, values, opts);
        });
    } catch (const sql::error& e) {
        pyglue::raise_native(e);
    }
    py::list rows;
    for (const auto& r : result.rows) {
        py::tuple t(r.size());
        for (size_t i = 0; i < r.size(); ++i) t[i] = to_python_value(r[i], result.columns[i]);
        rows.append(t);
    }
    return rows;
}

// Runs one statement through the object's own execute_query, as a method
// of the class would (a subclass or a test may replace it).
py::list execute_own_query(py::handle self, const char* query, py::object params = py::none()) {
    return self.attr("execute_query")(query, params);
}

py::object first_row(const py::list& rows) {
    return rows.empty() ? py::object(py::none()) : py::object(rows[0]);
}

bool has_key(py::handle mapping, const char* key) {
    int found = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Keys that become column names must be columns of the table.
template <size_t N>
std::vector<std::pair<std::string, py::object>> column_items(py::handle mapping, const char* table,
                                                             const char* const (&columns)[N]) {
    std::vector<std::pair<std::string, py::object>> items;
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object key = pair[0];
        bool known = false;
        if (PyUnicode_Check(key.ptr())) {
            for (const char* c : columns) {
                if (PyUnicode_CompareWithASCIIString(key.ptr(), c) == 0) {
                    items.emplace_back(c, pair[1]);
                    known = true;
                    break;
                }
            }
        }
        if (!known) {
            pyglue::raise_value_error(std::string("Not a column of ") + table + ": " +
                                      py::repr(key).cast<std::string>());
        }
    }
    return items;
}

std::string join_texts(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

template <size_t N>
void update_row(py::handle self, const char* table, const char* key_column, const char* const (&columns)[N],
                py::object key, py::object details) {
    auto items = column_items(details, table, columns);
    if (items.empty()) return;
    std::vector<std::string> fields;
    py::list values;
    for (auto& [name, value] : items) {
        fields.push_back(name + " = ?");
        values.append(value);
    }
    values.append(key);
    std::string query =
        std::string("UPDATE ") + table + " SET " + join_texts(fields, ", ") + " WHERE " + key_column + " = ?";
    execute_own_query(self, query.c_str(), py::tuple(values));
}

template <size_t N>
void insert_row(py::handle self, const char* table, const char* const (&columns)[N], py::object details) {
    auto items = column_items(details, table, columns);
    std::vector<std::string> names, marks;
    py::list values;
    for (auto& [name, value] : items) {
        names.push_back(name);
        marks.push_back("?");
        values.append(value);
    }
    std::string query = std::string("INSERT INTO ") + table + " (" + join_texts(names, ", ") + ") VALUES (" +
                        join_texts(marks, ", ") + ")";
    execute_own_query(self, query.c_str(), py::tuple(values));
}

py::object get_data_path(py::object /*self*/, py::object filename, py::object parent_dir) {
    py::module_ os = py::module_::import("os");
    py::object path_mod = os.attr("path");
    py::object base;
    std::string system = pyglue::platform_system();
    if (system == "Windows") {
        py::object appdata = os.attr("environ").attr("get")("APPDATA");
        if (appdata.is_none()) {
            pyglue::raise(PyExc_OSError, py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                             "APPDATA environment variable is not set."));
        }
        base = path_mod.attr("join")(appdata, "Quorvi");
    } else if (system == "Darwin") {
        base = path_mod.attr("expanduser")("~/Library/Application Support/Quorvi");
    } else {
        base = path_mod.attr("expanduser")("~/.local/share/Quorvi");
    }
    py::object parent = pyglue::truthy(parent_dir) ? parent_dir : py::str("");
    py::object path = path_mod.attr("join")(base, parent, filename);

    // Every folder created here is private to the user (0700).
    py::object folder = path_mod.attr("dirname")(path);
    std::vector<py::object> missing;
    for (py::object f = folder; pyglue::truthy(f) && !pyglue::truthy(path_mod.attr("isdir")(f));) {
        missing.push_back(f);
        py::object up = path_mod.attr("dirname")(f);
        if (up.equal(f)) break;
        f = up;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            os.attr("mkdir")(*it, 0700);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || !pyglue::truthy(path_mod.attr("isdir")(*it))) throw;
        }
    }
    return path;
}

py::object create_connection(py::object self) {
    std::string path = database_path(self);
    create_private_file(path);
    return py::module_::import("sqlite3").attr("connect")(self.attr("_DB__database_path"));
}

// The host of a stream address equals `ip` and, unless `port` is empty, its port equals `port`.
bool stream_url_matches(py::handle stream_url, const std::string& ip, const std::string& port) {
    if (!PyUnicode_Check(stream_url.ptr())) return false;
    auto parts = quorvi::url::split(stream_url.cast<std::string>());
    if (!parts) return false;
    std::string wanted = ip;
    if (wanted.size() > 2 && wanted.front() == '[' && wanted.back() == ']')
        wanted = wanted.substr(1, wanted.size() - 2);
    if (!quorvi::url::iequals(parts->host, wanted)) return false;
    return port.empty() || parts->port == port;
}

py::list get_cameras_by_ip_port(py::object self, py::object ip_address, py::object port_number) {
    std::string ip = utf8_bytes(py::str(ip_address));
    std::string port;
    std::string pattern;
    if (!port_number.equal(py::int_(80))) {
        port = utf8_bytes(py::str(port_number));
        pattern = "%" + ip + ":" + port + "%";
    } else {
        pattern = "%" + ip + "%";
    }
    py::list rows =
        execute_own_query(self, "SELECT * FROM cameras WHERE stream_url like ?", py::make_tuple(pattern));
    py::list matching;
    for (py::handle row : rows) {
        if (stream_url_matches(row[py::int_(5)], ip, port)) matching.append(row);
    }
    return matching;
}

void add_camera(py::object self, py::object details) {
    static const char* const required[] = {"ip_address", "port_number", "stream_url", "profile_token"};
    std::vector<std::string> missing;
    for (const char* key : required) {
        if (!has_key(details, key)) missing.emplace_back(key);
    }
    if (!missing.empty())
        pyglue::raise_value_error("Missing required camera details: " + join_texts(missing, ", "));
    py::list found = execute_own_query(
        self, "SELECT * FROM cameras WHERE ip_address = ? AND port_number = ? AND profile_token = ?",
        py::make_tuple(details["ip_address"], details["port_number"], details["profile_token"]));
    if (!found.empty()) return;
    std::vector<std::string> names, marks;
    py::tuple values(std::size(camera_insert_columns));
    size_t i = 0;
    for (const char* column : camera_insert_columns) {
        names.emplace_back(column);
        marks.emplace_back("?");
        values[i++] = has_key(details, column) ? py::object(details[column]) : py::object(py::str(""));
    }
    std::string query =
        "INSERT INTO cameras (" + join_texts(names, ", ") + ") VALUES (" + join_texts(marks, ", ") + ")";
    execute_own_query(self, query.c_str(), values);
}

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

void add_remote_port_mapping(py::object self, py::object details) {
    for (const char* key : port_mapping_columns) {
        if (!has_key(details, key))
            pyglue::raise_value_error(std::string("Missing required mapping detail: ") + key);
    }
    execute_own_query(
        self, "INSERT INTO remote_port_mapping (ip_address, port_number, remote_port) VALUES (?, ?, ?)",
        py::make_tuple(details["ip_address"], details["port_number"], details["remote_port"]));
}

void set_value(py::object self, py::object key, py::object value) {
    py::list found = execute_own_query(self, "SELECT * FROM config WHERE key = ?", py::make_tuple(key));
    if (!found.empty()) {
        execute_own_query(self, "UPDATE config SET value = ? WHERE key = ?", py::make_tuple(value, key));
    } else {
        execute_own_query(self, "INSERT INTO config (key, value) VALUES (?, ?)", py::make_tuple(key, value));
    }
}

py::object get_value(py::object self, py::object key) {
    py::list found = execute_own_query(self, "SELECT * FROM config WHERE key = ?", py::make_tuple(key));
    if (found.empty()) return py::str("");
    return found[0][py::int_(1)];
}

void init_db(py::object self) {
    for (const char* statement : schema) execute_own_query(self, statement);
}

void re_init_db(py::object self) {
    py::module_::import("os").attr("remove")(self.attr("_DB__database_path"));
    self.attr("init_db")();
}

}  // namespace

PYBIND11_MODULE(db, m) {
    m.doc() = "The SQLite store: cameras, relays, tunnels, port mappings and settings.";
    pyglue::register_error_translators(m);

    make_index_class(m, "CameraTableIndex", camera_columns);
    make_index_class(m, "FFMPEGTableIndex", ffmpeg_columns);
    make_index_class(m, "TunnelTableIndex", tunnel_columns);
    make_index_class(m, "RemotePortMappingTableIndex", port_mapping_columns);

    py::class_<db_state> cls(m, "DB", py::dynamic_attr());
    cls.def(py::init<>());
    pyglue::make_singleton(
        cls, "_DB__instance",
        [](py::object self) { self.attr("_DB__database_path") = self.attr("get_data_path")("data.db"); },
        false);

    using py::arg;
    cls.def("get_data_path", &get_data_path, arg("filename"), arg("parent_dir") = py::none())
        .def("create_connection", &create_connection)
        .def("execute_query", &execute_query, arg("query"), arg("params") = py::none())
        .def("get_cameras", [](py::object self) { return execute_own_query(self, "SELECT * FROM cameras"); })
        .def(
            "get_camera",
            [](py::object self, py::object camera_id) {
                return first_row(
                    execute_own_query(self, "SELECT * FROM cameras WHERE id = ?", py::make_tuple(camera_id)));
            },
            arg("camera_id"))
        .def("get_cameras_by_ip_port", &get_cameras_by_ip_port, arg("ip_address"), arg("port_number"))
        .def(
            "update_camera_status",
            [](py::object self, py::object camera_id, py::object status) {
                execute_own_query(self, "UPDATE cameras SET stream_status = ? WHERE id = ?",
                                  py::make_tuple(status, camera_id));
            },
            arg("camera_id"), arg("status"))
        .def(
            "update_camera_remote_stream_url",
            [](py::object self, py::object camera_id, py::object remote_stream_url) {
                execute_own_query(self, "UPDATE cameras SET remote_stream_url = ? WHERE id = ?",
                                  py::make_tuple(remote_stream_url, camera_id));
            },
            arg("camera_id"), arg("remote_stream_url"))
        .def(
            "delete_camera",
            [](py::object self, py::object camera_id) {
                execute_own_query(self, "DELETE FROM cameras WHERE id = ?", py::make_tuple(camera_id));
            },
            arg("camera_id"))
        .def("add_camera", &add_camera, arg("camera_details"))
        .def("add_tunnel", &add_tunnel, arg("tunnel_details"))
        .def(
            "get_tunnel",
            [](py::object self, py::object key) {
                return first_row(execute_own_query(self, "SELECT * FROM tunnels WHERE tunnel_key = ?",
                                                   py::make_tuple(key)));
            },
            arg("tunnel_key"))
        .def(
            "get_tunnel_by_local_ip_port",
            [](py::object self, py::object local_ip, py::object local_port) {
                return first_row(
                    execute_own_query(self, "SELECT * FROM tunnels WHERE local_ip = ? AND local_port = ?",
                                      py::make_tuple(local_ip, local_port)));
            },
            arg("local_ip"), arg("local_port"))
        .def(
            "update_tunnel",
            [](py::object self, py::object key, py::object details) {
                update_row(self, "tunnels", "tunnel_key", tunnel_columns, key, details);
            },
            arg("tunnel_key"), arg("tunnel_details"))
        .def(
            "delete_tunnel",
            [](py::object self, py::object key) {
                execute_own_query(self, "DELETE FROM tunnels WHERE tunnel_key = ?", py::make_tuple(key));
            },
            arg("tunnel_key"))
        .def("delete_all_tunnels",
             [](py::object self) {
                 execute_own_query(self, "DELETE FROM tunnels");
                 execute_own_query(self, "VACUUM");
             })
        .def("get_all_tunnels",
             [](py::object self) { return execute_own_query(self, "SELECT * FROM tunnels"); })
        .def("add_ffmpeg_stream", &add_ffmpeg_stream, arg("stream_details"))
        .def(
            "get_ffmpeg_stream",
            [](py::object self, py::object url) {
                return first_row(execute_own_query(
                    self, "SELECT * FROM ffmpeg_streams WHERE remote_stream_url = ?", py::make_tuple(url)));
            },
            arg("output_url"))
        .def(
            "update_ffmpeg_stream",
            [](py::object self, py::object url, py::object details) {
                update_row(self, "ffmpeg_streams", "remote_stream_url", ffmpeg_columns, url, details);
            },
            arg("output_url"), arg("stream_details"))
        .def(
            "delete_ffmpeg_stream",
            [](py::object self, py::object url) {
                execute_own_query(self, "DELETE FROM ffmpeg_streams WHERE remote_stream_url = ?",
                                  py::make_tuple(url));
            },
            arg("output_url"))
        .def("delete_all_streams",
             [](py::object self) {
                 execute_own_query(self, "DELETE FROM ffmpeg_streams");
                 execute_own_query(self, "VACUUM");
             })
        .def("get_all_ffmpeg_streams",
             [](py::object self) { return execute_own_query(self, "SELECT * FROM ffmpeg_streams"); })
        .def("add_remote_port_mapping", &add_remote_port_mapping, arg("mapping_details"))
        .def(
            "get_remote_port_mapping",
            [](py::object self, py::object ip_address, py::object port_number) {
                return first_row(execute_own_query(
                    self, "SELECT * FROM remote_port_mapping WHERE ip_address = ? AND port_number = ?",
                    py::make_tuple(ip_address, port_number)));
            },
            arg("ip_address"), arg("port_number"))
        .def("set", &set_value, arg("key"), arg("value"))
        .def("get", &get_value, arg("key"))
        .def("init_db", &init_db)
        .def("re_init_db", &re_init_db);
}
