#include "quorvi/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "quorvi/url.hpp"

namespace sql = quorvi::sqlite;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("quorvi-sqlite-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "t.db").string();
        sql::execute(path_, "CREATE TABLE t (k TEXT UNIQUE, n INTEGER)", {});
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(SqliteTest, RoundTripsEveryStorageClass) {
    sql::execute(path_, "INSERT INTO t VALUES (?, ?)", {std::string("a"), std::int64_t{7}});
    sql::execute(path_, "INSERT INTO t VALUES (?, ?)", {sql::blob{std::string("\0x", 2)}, 2.5});
    sql::execute(path_, "INSERT INTO t VALUES (?, ?)", {std::monostate{}, std::string("812")});
    auto r = sql::execute(path_, "SELECT k, n FROM t ORDER BY rowid", {});
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.columns, (std::vector<std::string>{"k", "n"}));
    EXPECT_EQ(r.rows[0][0], sql::value(std::string("a")));
    EXPECT_EQ(r.rows[0][1], sql::value(std::int64_t{7}));
    EXPECT_EQ(r.rows[1][0], sql::value(sql::blob{std::string("\0x", 2)}));
    EXPECT_EQ(r.rows[1][1], sql::value(2.5));
    EXPECT_EQ(r.rows[2][0], sql::value(std::monostate{}));
    // INTEGER affinity turns a decimal text into a number.
    EXPECT_EQ(r.rows[2][1], sql::value(std::int64_t{812}));
}

TEST_F(SqliteTest, ProgrammingErrorsComeBeforeSqliteRuns) {
    using misuse = sql::error::misuse;
    struct Case {
        const char* sql;
        std::vector<sql::value> params;
        misuse what;
        int expected;
        int supplied;
    } cases[] = {
        {"INSERT INTO t VALUES (?, ?)", {std::string("a")}, misuse::binding_count, 2, 1},
        {"SELECT 1", {std::int64_t{1}}, misuse::binding_count, 0, 1},
        {"INSERT INTO t VALUES ('x', 1); DELETE FROM t", {}, misuse::several_statements, 0, 0},
    };
    for (const auto& c : cases) {
        try {
            sql::execute(path_, c.sql, c.params);
            ADD_FAILURE() << c.sql;
        } catch (const sql::error& e) {
            EXPECT_EQ(e.what_kind, sql::error::kind::programming) << c.sql;
            EXPECT_EQ(e.what_misuse, c.what) << c.sql;
            EXPECT_EQ(e.expected, c.expected) << c.sql;
            EXPECT_EQ(e.supplied, c.supplied) << c.sql;
        }
    }
}

// SQLite ends a statement's text at a NUL: what follows it would be dropped
// unseen, a WHERE clause included. A path is a C string as well.
TEST_F(SqliteTest, NulInStatementOrPathIsRefusedBeforeAnythingRuns) {
    using namespace std::string_view_literals;
    sql::execute(path_, "INSERT INTO t VALUES ('a', 1)", {});
    const struct {
        std::string_view sql;
        std::vector<sql::value> params;
    } cases[] = {
        {"DELETE FROM t\0 WHERE k = 'none'"sv, {}},
        {"SELECT ?\0, ?"sv, {std::int64_t{1}}},
        {"SELECT 1;\0"sv, {}},
        {"\0"sv, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sql));
        try {
            sql::execute(path_, c.sql, c.params);
            ADD_FAILURE();
        } catch (const sql::error& e) {
            EXPECT_EQ(e.what_kind, sql::error::kind::programming);
            EXPECT_EQ(e.what_misuse, sql::error::misuse::null_character);
        }
    }
    EXPECT_EQ(sql::execute(path_, "SELECT * FROM t", {}).rows.size(), 1u);

    const std::string cut = (dir_ / "cut.db").string();
    const std::string with_nul = cut + std::string("\0.tail", 6);
    for (bool private_file : {false, true}) {
        sql::options opts;
        opts.private_file = private_file;
        try {
            sql::execute(with_nul, "SELECT 1", {}, opts);
            ADD_FAILURE();
        } catch (const sql::error& e) {
            EXPECT_EQ(e.code, SQLITE_CANTOPEN);
        }
        EXPECT_THROW(sql::create_private_file(with_nul), sql::error);
        EXPECT_FALSE(std::filesystem::exists(cut));
    }
}

TEST_F(SqliteTest, FailedStatementChangesNothing) {
    sql::execute(path_, "INSERT INTO t VALUES ('a', 1)", {});
    try {
        sql::execute(path_, "INSERT INTO t SELECT 'b', 2 UNION ALL SELECT 'a', 3", {});
        FAIL();
    } catch (const sql::error& e) {
        EXPECT_EQ(e.what_kind, sql::error::kind::database);
        EXPECT_EQ(e.code, 19);  // SQLITE_CONSTRAINT
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
    }
    EXPECT_EQ(sql::execute(path_, "SELECT * FROM t", {}).rows.size(), 1u);
}

TEST_F(SqliteTest, LockedDatabaseWaitsThenFailsOrIsInterrupted) {
    sql::connection holder(path_, {});
    sql::statement begin(holder, "BEGIN EXCLUSIVE");
    begin.fetch_all();
    sql::options quick;
    quick.busy_timeout_ms = 200;
    try {
        sql::execute(path_, "SELECT * FROM t", {}, quick);
        FAIL();
    } catch (const sql::error& e) {
        EXPECT_EQ(e.code, 5);  // SQLITE_BUSY
    }
    int polls = 0;
    sql::options stop;
    stop.interrupted = [&polls] { return ++polls >= 2; };
    try {
        sql::execute(path_, "SELECT * FROM t", {}, stop);
        FAIL();
    } catch (const sql::error& e) {
        EXPECT_EQ(e.what_kind, sql::error::kind::interrupted);
    }
}

TEST_F(SqliteTest, FailedOpenOrPrepareReleasesTheConnection) {
    sql::execute(path_, "SELECT 1", {});  // SQLite's one-time allocations happen here
    sqlite3_int64 before = sqlite3_memory_used();
    for (const char* target : {"missing/t.db", "t.db"}) {
        std::string path = (dir_ / target).string();
        EXPECT_THROW(sql::execute(path, "SELECT 1; SELECT 2", {}), sql::error) << target;
    }
    EXPECT_EQ(sqlite3_memory_used(), before);
}

// The store's file: made 0600 whatever the umask, never through a symbolic
// link; what is already there (a file, a link to one) is left as it is.
TEST_F(SqliteTest, PrivateFileIsMadeOnlyWhereNothingIsAndNeverThroughALink) {
    namespace fs = std::filesystem;
    const fs::path place = dir_ / "store.db";
    const fs::path elsewhere = dir_ / "elsewhere.db";
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool created;  // create_private_file's answer
        bool refused;  // a dangling link: CANTOPEN, nothing created
        int mode;      // the mode of the file at the place (through a link) afterwards
    } cases[] = {
        {"nothing there", [] {}, true, false, 0600},
        {"dangling link", [&] { fs::create_symlink(elsewhere, place); }, false, true, -1},
        {"link to a database",
         [&] {
             sql::execute(elsewhere.string(), "CREATE TABLE t (k TEXT UNIQUE, n INTEGER)", {});
             fs::permissions(elsewhere, fs::perms(0640));
             fs::create_symlink(elsewhere, place);
         },
         false, false, 0640},
        {"file of the user",
         [&] {
             fs::copy_file(path_, place);
             fs::permissions(place, fs::perms(0644));
         },
         false, false, 0644},
    };
    mode_t old_mask = ::umask(022);
    for (const auto& c : cases) {
        for (bool through_execute : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (through_execute ? ", through execute" : ""));
            fs::remove(place);
            fs::remove(elsewhere);
            c.prepare();
            sql::options opts;
            opts.private_file = true;
            try {
                if (through_execute) {
                    sql::execute(place.string(), "CREATE TABLE IF NOT EXISTS t (k TEXT UNIQUE, n INTEGER)",
                                 {}, opts);
                    sql::execute(place.string(), "INSERT INTO t VALUES ('a', 1)", {}, opts);
                    EXPECT_EQ(sql::execute(place.string(), "SELECT n FROM t", {}, opts).rows.size(), 1u);
                } else {
                    EXPECT_EQ(sql::create_private_file(place.string()), c.created);
                }
                EXPECT_FALSE(c.refused);
            } catch (const sql::error& e) {
                EXPECT_TRUE(c.refused) << e.what();
                EXPECT_EQ(e.code, SQLITE_CANTOPEN);
                EXPECT_NE(std::string(e.what()).find("symbolic link to a missing file"), std::string::npos);
            }
            EXPECT_EQ(mode_of(place), c.mode);
            EXPECT_FALSE(c.refused && fs::exists(elsewhere));
        }
    }
    ::umask(old_mask);
}

TEST_F(SqliteTest, PrivateFileLeavesAFailedCreationToSqlite) {
    const std::string path = (dir_ / "missing" / "store.db").string();
    EXPECT_FALSE(sql::create_private_file(path));
    sql::options opts;
    opts.private_file = true;
    try {
        sql::execute(path, "SELECT 1", {}, opts);
        FAIL();
    } catch (const sql::error& e) {
        EXPECT_EQ(e.code, SQLITE_CANTOPEN);
    }
}

TEST(UrlSplit, Authorities) {
    auto p = quorvi::url::split("rtsp://user:p@ss@10.0.0.1:554/stream1?x=1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "rtsp");
    EXPECT_EQ(p->userinfo, "user:p@ss");
    EXPECT_EQ(p->host, "10.0.0.1");
    EXPECT_EQ(p->port, "554");
    EXPECT_EQ(p->rest, "/stream1?x=1");
    auto v6 = quorvi::url::split("http://[fe80::1]:8080");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "fe80::1");
    EXPECT_EQ(v6->port, "8080");
    auto bare = quorvi::url::split("rtsp://cam.local/s");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "cam.local");
    EXPECT_EQ(bare->port, "");
    EXPECT_FALSE(quorvi::url::split("no scheme here"));
    EXPECT_TRUE(quorvi::url::iequals("CAM.Local", "cam.local"));
}
