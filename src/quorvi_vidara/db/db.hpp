// What the sources of quorvi_vidara.db share: the tables' columns and row
// positions, the value conversion, the statement runner and one register
// function per concept.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyglue.hpp"
#include "quorvi/sqlite.hpp"

// DB keeps its only state, the database path, in a Python attribute.
struct db_state {};

namespace db {

namespace sql = quorvi::sqlite;

// Positions of the columns in a row as "SELECT *" returns it (the schema's
// declaration order); the index classes the host sees carry the same values.
namespace camera {
enum : std::size_t {
    id,
    ip_address,
    port_number,
    username,
    password,
    stream_url,
    profile_token,
    remote_stream_url,
    stream_status,
    manufacturer,
    model,
    firmware_version,
    serial_number,
    hardware_id,
    resolution,
    fps,
    bitrate,
    encoding,
    hostname,
    column_count
};
}  // namespace camera
namespace config {
enum : std::size_t { key, value, column_count };
}  // namespace config

// Column names in row order, one list per table with an index class.
inline constexpr const char* camera_columns[] = {
    "id",         "ip_address",       "port_number",       "username",      "password",
    "stream_url", "profile_token",    "remote_stream_url", "stream_status", "manufacturer",
    "model",      "firmware_version", "serial_number",     "hardware_id",   "resolution",
    "fps",        "bitrate",          "encoding",          "hostname"};
inline constexpr const char* ffmpeg_columns[] = {"source_url", "remote_stream_url", "pid", "camera_id"};
inline constexpr const char* tunnel_columns[] = {"tunnel_key",  "pid",      "local_ip", "local_port",
                                                 "remote_port", "ssh_user", "camera_id"};
inline constexpr const char* port_mapping_columns[] = {"ip_address", "port_number", "remote_port"};

static_assert(std::size(camera_columns) == camera::column_count);
static_assert(std::string_view(camera_columns[camera::stream_url]) == "stream_url");
static_assert(std::string_view(camera_columns[camera::hostname]) == "hostname");

// The element at `position` of a row (a tuple as execute_query gives it).
inline py::object cell(py::handle row, std::size_t position) { return row[py::int_(position)]; }

// ---- value conversion (values.cpp) ----

// A text's UTF-8 bytes; one that has none (lone surrogates) raises
// UnicodeEncodeError, as the host's binding does.
std::string utf8_bytes(py::handle text);
// Statement parameters as the host's sqlite3 binding converts them.
std::vector<sql::value> to_sqlite_parameters(py::handle params);
// One stored value as the host's binding gives it back; `column` names the
// column in a decoding error.
py::object to_python_value(const sql::value& v, const std::string& column);

// ---- the statement runner (runner.cpp) ----

// Runs one statement through the object's own execute_query, as a method of
// the class would (a subclass or a test may replace it).
py::list execute_own_query(py::handle self, const char* query, py::object params = py::none());
// The first row of `rows`, or None.
py::object first_row(const py::list& rows);

// ---- statements built from record mappings (rows.cpp) ----

// Whether `mapping` holds `key`, whatever its value.
bool has_key(py::handle mapping, const char* key);
std::string join_texts(const std::vector<std::string>& parts, const char* sep);

// A table's column names, as the statement builders take them.
struct column_list {
    template <std::size_t N>
    constexpr column_list(const char* const (&names)[N]) : first(names), count(N) {}
    const char* const* begin() const { return first; }
    const char* const* end() const { return first + count; }
    const char* const* first;
    std::size_t count;
};

// The items of `mapping` as (column, value), each key checked to be one of
// `columns`: keys that become column names never come from elsewhere.
std::vector<std::pair<std::string, py::object>> column_items(py::handle mapping, const char* table,
                                                             column_list columns);

// "UPDATE table SET c = ?, ... WHERE key_column = ?" for the items of
// `details`; nothing runs for an empty mapping.
void update_row(py::handle self, const char* table, const char* key_column, column_list columns,
                py::object key, py::object details);

// One statement that inserts the record, or, where a row holds its value of
// `key_column`, writes the record's other columns into that row: writers of
// one key at once get the result of one after another.
void upsert_row(py::handle self, const char* table, const char* key_column, column_list columns,
                py::object details);

// The writes of the supervising services, each true when it wrote a row:
// an update or delete of the row of `key` only while its pid IS `pid` (the
// update leaves the key column as it is; the delete takes a None key for the
// rows without one, which a first construction may find stale), and an
// insert only while no row holds a key of the record (ON CONFLICT DO NOTHING).
bool update_row_naming(py::handle self, const char* table, const char* key_column, column_list columns,
                       py::object key, py::object details, py::object pid);
bool delete_row_naming(py::handle self, const char* table, const char* key_column, py::object key,
                       py::object pid);
bool insert_row_if_new(py::handle self, const char* table, const char* key_column, column_list columns,
                       py::object details);

// ---- one register function per concept, in the order of DB's methods ----

void register_index_classes(py::module_& m);                   // schema.cpp
void register_runner(py::class_<db_state>& cls);               // runner.cpp
void register_cameras(py::class_<db_state>& cls);              // cameras.cpp
void register_tunnels_and_streams(py::class_<db_state>& cls);  // records.cpp
void register_settings(py::class_<db_state>& cls);             // settings.cpp
void register_schema(py::class_<db_state>& cls);               // schema.cpp

}  // namespace db
