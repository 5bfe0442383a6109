// A small RAII layer over SQLite's C API: one connection per statement.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvi/stop_check.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvi::sqlite {

struct blob {
    std::string bytes;
    bool operator==(const blob&) const = default;
};

// NULL, INTEGER, REAL, TEXT (UTF-8 as stored, not validated), BLOB.
using value = std::variant<std::monostate, std::int64_t, double, std::string, blob>;
using row = std::vector<value>;

struct result {
    std::vector<std::string> columns;
    std::vector<row> rows;
};

class error : public std::runtime_error {
public:
    enum class kind {
        database,     // SQLite refused: `code` and `extended_code` say why
        programming,  // misuse caught before SQLite ran: `misuse` says which
        interrupted,  // the interrupt callback asked to stop while waiting for a lock
    };
    enum class misuse {
        none,
        several_statements,  // the text holds more than one statement
        null_character,      // the text holds a NUL, where SQLite would end it
        binding_count,       // `expected` parameters, `supplied` values
    };
    error(kind k, int sqlite_code, int sqlite_extended_code, const std::string& message)
        : std::runtime_error(message), what_kind(k), code(sqlite_code), extended_code(sqlite_extended_code) {}
    error(misuse m, const std::string& message) : error(kind::programming, 0, 0, message) { what_misuse = m; }
    kind what_kind;
    int code;
    int extended_code;
    misuse what_misuse = misuse::none;
    int expected = 0;
    int supplied = 0;
};

struct options {
    int busy_timeout_ms = 5000;
    // Polled about every 100 ms while a lock held by another connection is
    // awaited; returning true gives up the wait with error::kind::interrupted.
    stop_check interrupted;
    // The file holds secrets: a missing one is made by create_private_file,
    // and SQLite opens only a file that is there (its own creation would
    // follow a symbolic link and use mode 0644).
    bool private_file = false;
};

// Makes the database file at `path` as an empty file with mode 0600 when
// nothing is at its place, never through a symbolic link; true when it made
// it. A symbolic link to a missing file throws error (SQLITE_CANTOPEN):
// creating through it would make the link's target readable by others. A
// file already there, or a link to one, is left as it is; a creation that
// fails otherwise (no folder, no permission) is left to SQLite's open. A path
// holding a NUL throws error (SQLITE_CANTOPEN) here and in the connection.
bool create_private_file(const std::string& path);

class connection {
public:
    connection(const std::string& path, const options& opts);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    sqlite3* handle() const { return db_; }
    [[noreturn]] void fail(int rc) const;  // throws the error of the last call

private:
    static int on_busy(void* self, int count);
    sqlite3* db_ = nullptr;
    options opts_;
    std::int64_t wait_started_ms_ = 0;
    std::int64_t last_poll_ms_ = 0;
    bool interrupted_ = false;
};

class statement {
public:
    // Prepares exactly one statement; text after it other than white space,
    // comments and semicolons is a programming error, and so is a NUL
    // anywhere. An empty text prepares nothing and yields no rows.
    statement(connection& conn, std::string_view sql);
    ~statement();
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    int parameter_count() const;
    void bind(const std::vector<value>& params);
    // Steps to the end, collecting every row; the statement then is reset.
    result fetch_all();

private:
    connection& conn_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Opens a connection to `path`, runs `sql` with `params` bound in order and
// returns every row. Outside an explicit transaction SQLite makes the
// statement atomic: committed when this returns, rolled back when it throws.
result execute(const std::string& path, std::string_view sql, const std::vector<value>& params,
               const options& opts = {});

}  // namespace quorvi::sqlite
