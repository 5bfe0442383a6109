/*
 * Runs one SQL statement against a database file for each call. execute opens a connection,
 * prepares exactly one statement, binds positional values and collects every row into a result;
 * the statement and connection objects release their SQLite handles when they go out of scope. The
 * connection installs a busy handler that retries with growing sleeps until the busy timeout from
 * options runs out, and polls an optional interrupted callback at most every 100 ms. Every SQLite
 * failure goes through connection::fail, which throws an error carrying the primary and extended
 * codes. On POSIX a private database file is made beforehand with mode 0600, and SQLite is then
 * not allowed to create it.
 */
#include "quorvi/sqlite.hpp"

#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

namespace quorvi::sqlite {

namespace {

// The steady clock cannot jump with wall-clock changes, so busy waits measured with it neither
// stretch nor shrink.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Skips white space, comments and semicolons; true when anything else is left.
bool has_more_sql(const char* tail) {
    const char* p = tail;
    while (*p) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == ';') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            p += 2;
            while (*p && !(p[0] == '*' && p[1] == '/')) ++p;
            if (*p) p += 2;
        } else {
            return true;
        }
    }
    return false;
}

// A path that the C API would end at a NUL names another file.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw error(error::kind::database, SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                    std::string(sqlite3_errstr(SQLITE_CANTOPEN)) + ": the path holds a NUL");
}

}  // namespace

#ifdef _WIN32
// The data folder lies in the user's own profile; SQLite creates the file.
bool create_private_file(const std::string& path) {
    check_path(path);
    // false means no file was made here; the constructor ignores the result either way.
    return false;
}
// Keeps SQLITE_OPEN_CREATE in the constructor's flags for private files on this platform.
constexpr bool sqlite_creates_private_file = true;
#else
bool create_private_file(const std::string& path) {
    check_path(path);
    // O_CREAT with O_EXCL succeeds only for a new entry and fails with EEXIST on anything already
    // there, a symbolic link included; the umask can only narrow 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Other failures, such as a missing folder or no permission, are left for sqlite3_open_v2 to
    // report.
    if (errno != EEXIST) return false;
    struct stat link {};
    struct stat target {};
    // An existing regular file, or a link to an existing file, falls through and is opened as it
    // is; only a link whose target is missing is refused here.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) != 0 &&
        errno == ENOENT) {
        throw error(error::kind::database, SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                    std::string(sqlite3_errstr(SQLITE_CANTOPEN)) +
                        ": a symbolic link to a missing file is in its place");
    }
    return false;
}
constexpr bool sqlite_creates_private_file = false;
#endif

connection::connection(const std::string& path, const options& opts) : opts_(opts) {
    check_path(path);
    // NOMUTEX turns off SQLite's own locking of this handle, so a single connection must not be
    // used by two threads at once.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (opts.private_file) create_private_file(path);
    // With private_file on POSIX, CREATE stays off: if the file vanished after
    // create_private_file, the open fails instead of making a file with default permissions.
    if (!opts.private_file || sqlite_creates_private_file) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A null handle is left only when SQLite could not allocate one, so there is no handle to
        // read a message from.
        if (db_ == nullptr) throw error(error::kind::database, SQLITE_NOMEM, SQLITE_NOMEM, "out of memory");
        // No destructor runs for a constructor that throws: the handle goes here.
        try {
            // fail always throws; the catch closes the handle and rethrows that same error.
            fail(rc);
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }
    // Without this, sqlite3_extended_errcode in fail would only see primary codes.
    sqlite3_extended_result_codes(db_, 1);
    // The handler receives this object's address and reads opts_ and writes the wait fields
    // through it.
    sqlite3_busy_handler(db_, &connection::on_busy, this);
}

connection::~connection() {
    // Every statement is finalized before its connection goes, so this closes.
    sqlite3_close_v2(db_);
}

void connection::fail(int rc) const {
    int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
    // The handle may report OK when the failure did not come from its last call; rc is used then.
    if (extended == SQLITE_OK) extended = rc;
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    auto k =
        interrupted_ && (extended & 0xff) == SQLITE_BUSY ? error::kind::interrupted : error::kind::database;
    throw error(k, extended & 0xff, extended, message);
}

// SQLite calls this with count 0 at the start of each wait for a lock; returning 0 gives up with
// SQLITE_BUSY, returning 1 tries again.
int connection::on_busy(void* ctx, int count) {
    auto* self = static_cast<connection*>(ctx);
    std::int64_t now = now_ms();
    if (count == 0) {
        self->wait_started_ms_ = now;
        self->last_poll_ms_ = now;
    }
    // The timeout runs from the first call of this wait, not from each retry.
    if (now - self->wait_started_ms_ >= self->opts_.busy_timeout_ms) return 0;
    // last_poll_ms_ is set at count 0, so the callback is first asked after 100 ms of waiting.
    if (self->opts_.interrupted && now - self->last_poll_ms_ >= 100) {
        self->last_poll_ms_ = now;
        if (self->opts_.interrupted()) {
            self->interrupted_ = true;
            return 0;
        }
    }
    static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    // Calls 0 to 11 sleep 1 to 100 ms, 328 ms in all; from call 12 on each sleep is 100 ms.
    int delay = count < 12 ? delays[count] : 100;
    std::int64_t left = self->opts_.busy_timeout_ms - (now - self->wait_started_ms_);
    // A sleep never passes the timeout: with 1000 ms allowed and 950 gone, a 100 ms delay becomes
    // 50.
    if (delay > left) delay = static_cast<int>(left);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 1;
}

statement::statement(connection& conn, std::string_view sql) : conn_(conn) {
    // sqlite3_prepare_v2 stops at a NUL even inside the given length, so any text after one would
    // be dropped without notice.
    if (sql.find('\0') != std::string_view::npos)
        throw error(error::misuse::null_character, "the statement holds a NUL");
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) conn.fail(rc);
    // SQL that is empty or only comments prepares with OK and a null stmt_, which the other
    // methods treat as zero parameters and no rows.
    if (tail && tail < sql.data() + sql.size()) {
        // Copied to get a NUL-terminated string; "SELECT 1; -- done" is accepted, "SELECT 1;
        // SELECT 2" is refused.
        std::string rest(tail, sql.data() + sql.size() - tail);
        if (has_more_sql(rest.c_str())) {
            // An unfinalized statement would keep its connection, and the file, open for good.
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            throw error(error::misuse::several_statements, "more than one statement");
        }
    }
}

statement::~statement() { sqlite3_finalize(stmt_); }

int statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

void statement::bind(const std::vector<value>& params) {
    int needed = parameter_count();
    // The count is SQLite's largest parameter index, so "?1, ?3" needs three values.
    if (needed != static_cast<int>(params.size())) {
        error e(error::misuse::binding_count,
                std::to_string(needed) + " parameters, " + std::to_string(params.size()) + " values");
        e.expected = needed;
        e.supplied = static_cast<int>(params.size());
        throw e;
    }
    for (int i = 0; i < needed; ++i) {
        const value& v = params[static_cast<size_t>(i)];
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v)) {
            // SQLite numbers parameters from 1, the vector from 0.
            rc = sqlite3_bind_null(stmt_, i + 1);
        } else if (auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt_, i + 1, *n);
        } else if (auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt_, i + 1, *d);
        } else if (auto* s = std::get_if<std::string>(&v)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so params need not outlive this call.
            rc = sqlite3_bind_text64(stmt_, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto* b = std::get_if<blob>(&v)) {
            rc = sqlite3_bind_blob64(stmt_, i + 1, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) conn_.fail(rc);
    }
}

result statement::fetch_all() {
    result out;
    if (!stmt_) return out;
    int columns = sqlite3_column_count(stmt_);
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt_, c);
        out.columns.emplace_back(name ? name : "");
    }
    for (;;) {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) break;
        // Reset first so the statement is not left midway; fail then reads the error from the
        // connection.
        if (rc != SQLITE_ROW) {
            sqlite3_reset(stmt_);
            conn_.fail(rc);
        }
        row r;
        r.reserve(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            // The type is read per value, so one column may hold different types from row to row.
            switch (sqlite3_column_type(stmt_, c)) {
                case SQLITE_INTEGER:
                    r.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, c)));
                    break;
                case SQLITE_FLOAT:
                    r.emplace_back(sqlite3_column_double(stmt_, c));
                    break;
                case SQLITE_TEXT: {
                    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
                    // The length comes from sqlite3_column_bytes, which keeps embedded NULs; it is
                    // read after sqlite3_column_text so it counts the text form.
                    r.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, c))));
                    break;
                }
                case SQLITE_BLOB: {
                    auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, c));
                    size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, c));
                    // SQLite gives a null pointer for a zero-length blob; that becomes an empty
                    // blob.
                    r.emplace_back(blob{data ? std::string(data, size) : std::string()});
                    break;
                }
                default:
                    // SQLITE_NULL lands here as an empty value.
                    r.emplace_back(std::monostate{});
            }
        }
        out.rows.push_back(std::move(r));
    }
    // Resetting after SQLITE_DONE leaves the statement ready to run again.
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) conn_.fail(rc);
    return out;
}

result execute(const std::string& path, std::string_view sql, const std::vector<value>& params,
               const options& opts) {
    // stmt is declared after conn, so it is destroyed first, which lets the connection's
    // destructor close the handle.
    connection conn(path, opts);
    statement stmt(conn, sql);
    stmt.bind(params);
    return stmt.fetch_all();
}

}  // namespace quorvi::sqlite
