// Camera records: one row per camera media profile.
#include "db.hpp"
#include "quorvi/url.hpp"

namespace db {

namespace {

// The columns that add_camera writes, in insert order.
const char* const camera_insert_columns[] = {
    "ip_address",        "port_number",  "username", "password",         "stream_url",    "profile_token",
    "remote_stream_url", "manufacturer", "model",    "firmware_version", "serial_number", "hardware_id",
    "resolution",        "fps",          "bitrate",  "encoding",         "hostname"};

// The host of a stream address equals `ip` and, unless `port` is empty, its port equals `port`.
bool stream_url_matches(py::handle stream_url, const std::string& ip, const std::string& port) {
    // A stream address that is not text never matches.
    if (!PyUnicode_Check(stream_url.ptr())) return false;
    // An address that cannot be split never matches.
    auto parts = quorvi::url::split(stream_url.cast<std::string>());
    if (!parts) return false;
    std::string wanted = ip;
    // An ip given in brackets, e.g. "[fe80::1]", is compared without them; "[]" and shorter values
    // are kept as they are.
    if (wanted.size() > 2 && wanted.front() == '[' && wanted.back() == ']')
        wanted = wanted.substr(1, wanted.size() - 2);
    // Hosts are compared without regard to case.
    if (!quorvi::url::iequals(parts->host, wanted)) return false;
    // An empty port accepts any port, including an address that has none.
    return port.empty() || parts->port == port;
}

// The LIKE pattern only narrows the rows; stream_url_matches then decides exactly, so wildcard
// characters in ip or a host that merely contains ip cannot widen the result.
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
        if (stream_url_matches(cell(row, camera::stream_url), ip, port)) matching.append(row);
    }
    return matching;
}

void add_camera(py::object self, py::object details) {
    // These keys only have to be present; their values may be anything, None included.
    static const char* const required[] = {"ip_address", "port_number", "stream_url", "profile_token"};
    std::vector<std::string> missing;
    for (const char* key : required) {
        if (!has_key(details, key)) missing.emplace_back(key);
    }
    // All missing keys are named together, e.g. "Missing required camera details: stream_url,
    // profile_token".
    if (!missing.empty())
        pyglue::raise_value_error("Missing required camera details: " + join_texts(missing, ", "));
    std::vector<std::string> names, marks;
    // 17 column values plus the 3 values of the NOT EXISTS test make 20 parameters, in placeholder
    // order.
    py::tuple values(std::size(camera_insert_columns) + 3);
    size_t i = 0;
    for (const char* column : camera_insert_columns) {
        names.emplace_back(column);
        marks.emplace_back("?");
        // An absent optional column is stored as an empty string, not NULL; a present one is
        // stored as given, even when it is None.
        values[i++] = has_key(details, column) ? py::object(details[column]) : py::object(py::str(""));
    }
    // Same order as the placeholders of the WHERE clause: ip_address, port_number, profile_token.
    for (const char* column : {"ip_address", "port_number", "profile_token"}) values[i++] = details[column];
    // One statement, whose write lock is held from its lookup to its insert:
    // the row of a stored (ip_address, port_number, profile_token) stays as it
    // is, also when another process stores the same triple at the same
    // moment. Not ON CONFLICT DO NOTHING: under AUTOINCREMENT that takes an id
    // (and writes the file) for every camera found stored.
    std::string query = "INSERT INTO cameras (" + join_texts(names, ", ") + ") SELECT " +
                        join_texts(marks, ", ") +
                        " WHERE NOT EXISTS (SELECT 1 FROM cameras WHERE ip_address = ? AND port_number = ? "
                        "AND profile_token = ?)";
    // A triple that is already stored inserts nothing and raises nothing.
    execute_own_query(self, query.c_str(), values);
}

}  // namespace

void register_cameras(py::class_<db_state>& cls) {
    using py::arg;
    // Rows come back as execute_query gives them, with their positions as in db.hpp's camera enum.
    cls.def(
           "get_cameras", [](py::object self) { return execute_own_query(self, "SELECT * FROM cameras"); },
           "Every camera row.")
        .def(
            "get_camera",
            [](py::object self, py::object camera_id) {
                // first_row gives None when no row has this id.
                return first_row(
                    execute_own_query(self, "SELECT * FROM cameras WHERE id = ?", py::make_tuple(camera_id)));
            },
            arg("camera_id"), "The camera row with this id, or None.")
        .def("get_cameras_by_ip_port", &get_cameras_by_ip_port, arg("ip_address"), arg("port_number"),
             "The camera rows whose stream address names this address and port.")
        .def(
            "update_camera_status",
            [](py::object self, py::object camera_id, py::object status) {
                // An id with no row changes nothing.
                execute_own_query(self, "UPDATE cameras SET stream_status = ? WHERE id = ?",
                                  py::make_tuple(status, camera_id));
            },
            arg("camera_id"), arg("status"), "Sets the stream status of a camera row.")
        .def(
            "update_camera_remote_stream_url",
            [](py::object self, py::object camera_id, py::object remote_stream_url) {
                execute_own_query(self, "UPDATE cameras SET remote_stream_url = ? WHERE id = ?",
                                  py::make_tuple(remote_stream_url, camera_id));
            },
            arg("camera_id"), arg("remote_stream_url"), "Sets the remote stream address of a camera row.")
        .def(
            "delete_camera",
            [](py::object self, py::object camera_id) {
                // Deleting an id that has no row is not an error.
                execute_own_query(self, "DELETE FROM cameras WHERE id = ?", py::make_tuple(camera_id));
            },
            arg("camera_id"), "Deletes the camera row with this id.")
        .def("add_camera", &add_camera, arg("camera_details"),
             "Inserts a camera profile unless its address, port and profile token are recorded already.");
}

}  // namespace db
