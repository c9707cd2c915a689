/*
 * Checks the read-only SQLite layer against real database files. The fixture writes through a raw
 * SQLite handle, and the tests read through a Connection: open, prepare with the expected number
 * of placeholders, bind, step, then read columns. Failures come back as values at the stage where
 * SQLite notices them, which may be later than expected, and the tests pin both that stage and the
 * message.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/db/format.hpp"
#include "io/db/sqlite.hpp"

namespace tessal::db::sqlite {
namespace {

namespace fs = std::filesystem;

// A database file in a fresh temporary folder, written through SQLite directly.
class SqliteLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which
        // afterwards holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "tessal-sqlite-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "rec.db").string();
        ASSERT_EQ(sqlite3_open(path_.c_str(), &writer_), SQLITE_OK);
        // The columns have no declared type, so SQLite keeps each value's storage class. Row one
        // holds one value of each class; row two holds edge cases: an empty blob, an empty text,
        // text with the invalid byte ff, 2^53 + 1 and a negative zero.
        exec(
            "CREATE TABLE t (a, b, c, d, e);"
            "INSERT INTO t VALUES (1, 2.5, 'text', x'0102', NULL);"
            "INSERT INTO t VALUES (x'', '', CAST(x'61ff62' AS TEXT), 9007199254740993, -0.0);");
    }
    void TearDown() override {
        // The handle is closed before its file is deleted.
        sqlite3_close(writer_);
        fs::remove_all(dir_);
    }
    // A failed ASSERT leaves only this helper, so the calling test carries on after it.
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(writer_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

    Connection open(int timeout_ms = 5000) {
        auto c = Connection::open_read_only(path_, timeout_ms);
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return std::move(*c);
    }

    fs::path dir_;
    std::string path_;
    sqlite3* writer_ = nullptr;
};

std::string message(const CoreError& e) {
    EXPECT_TRUE(e.is<CoreError::Sqlite>()) << e.debug();
    return e.message();
}

TEST_F(SqliteLayer, OpensReadOnlyAndNeverCreates) {
    const std::string missing = (dir_ / "missing.db").string();
    // The URI forms matter because a mode parameter could ask SQLite to create the file.
    for (const std::string& path : {missing, "file:" + missing + "?mode=rwc", "file:" + missing}) {
        auto c = Connection::open_read_only(path, 5000);
        ASSERT_FALSE(c) << path;
        EXPECT_EQ(message(c.error()).rfind("SQLite error: ", 0), 0u);
    }
    EXPECT_FALSE(fs::exists(missing));
    auto rw = Connection::open_read_only("file:" + path_ + "?mode=rw", 5000);
    ASSERT_FALSE(rw);
    EXPECT_EQ(message(rw.error()), "SQLite error: access mode not allowed: rw");

    Connection c = open();
    // Preparing a write succeeds on a read-only connection; SQLite refuses it only when it is
    // stepped.
    auto write = c.prepare("INSERT INTO t VALUES (1, 2, 3, 4, 5)", 0);
    ASSERT_TRUE(write);
    auto stepped = write->step();
    ASSERT_FALSE(stepped);
    EXPECT_EQ(message(stepped.error()), "SQLite error: attempt to write a readonly database");
}

TEST_F(SqliteLayer, PathWithNul) {
    // The explicit length keeps the bytes after the NUL. As a C string the path would end at "ab"
    // and name another file.
    auto c = Connection::open_read_only(std::string_view("ab\0c", 4), 5000);
    ASSERT_FALSE(c);
    EXPECT_EQ(message(c.error()), "SQLite error: path holds a NUL character at byte 2");
}

TEST_F(SqliteLayer, StatementErrorsNameTheStatementAndPosition) {
    Connection c = open();
    auto bad = c.prepare("SELECT a, nope FROM t", 0);
    ASSERT_FALSE(bad);
    // The offset counts bytes from the start of the statement: "SELECT a, " is 10 long, so nope
    // begins at 10.
    EXPECT_EQ(message(bad.error()), "SQLite error: no such column: nope in SELECT a, nope FROM t at offset 10");
    auto missing = c.prepare("SELECT a FROM \"data_x\"", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(message(missing.error()).rfind("SQLite error: no such table: data_x", 0), 0u);
    // The placeholder count is part of the statement's contract.
    auto extra = c.prepare("SELECT a FROM t WHERE a > ?", 0);
    ASSERT_FALSE(extra);
    EXPECT_EQ(message(extra.error()),
              "SQLite error: statement takes 1 parameters, 0 expected: SELECT a FROM t WHERE a > ?");
    EXPECT_TRUE(c.prepare("SELECT a FROM t WHERE a > ?", 1));
}

TEST_F(SqliteLayer, ColumnsAreReadByStorageClass) {
    Connection c = open();
    auto s = c.prepare("SELECT a, b, c, d, e FROM t ORDER BY rowid", 0);
    ASSERT_TRUE(s);
    // The outer check is on the value inside the result: true means a row is ready, false that the
    // rows have ended.
    ASSERT_TRUE(*s->step());
    // An INTEGER may be read as a real, but text and blob accept only their own class, as the
    // errors below show.
    EXPECT_EQ(*s->real(0), 1.0);
    EXPECT_EQ(*s->real(1), 2.5);
    EXPECT_EQ(*s->text(2), "text");
    auto blob = s->blob(3);
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 2u);
    EXPECT_EQ(std::to_integer<int>((*blob)[1]), 2);
    EXPECT_TRUE(s->is_blob(3));
    EXPECT_FALSE(s->is_blob(4));
    EXPECT_EQ(message(s->text(0).error()), "SQLite error: column 0 (a) holds INTEGER, expected TEXT");
    EXPECT_EQ(message(s->blob(1).error()), "SQLite error: column 1 (b) holds REAL, expected BLOB");
    EXPECT_EQ(message(s->real(2).error()), "SQLite error: column 2 (c) holds TEXT, expected REAL or INTEGER");
    EXPECT_EQ(message(s->text(3).error()), "SQLite error: column 3 (d) holds BLOB, expected TEXT");
    EXPECT_EQ(message(s->real(4).error()), "SQLite error: column 4 (e) holds NULL, expected REAL or INTEGER");
    EXPECT_EQ(message(s->blob(4).error()), "SQLite error: column 4 (e) holds NULL, expected BLOB");

    ASSERT_TRUE(*s->step());
    // SQLite returns a null pointer for a blob of zero length, so it must be told from NULL by its
    // type, not by the pointer.
    auto empty = s->blob(0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(*s->text(1), "");
    EXPECT_EQ(message(s->text(2).error()), "SQLite error: column 2 (c) holds text that is not valid UTF-8 (at byte 1)");
    EXPECT_EQ(*s->real(3), 9007199254740992.0);  // an INTEGER beyond 2^53 rounds to the nearest double
    EXPECT_EQ(*s->real(4), 0.0);
    EXPECT_FALSE(*s->step());
}

TEST_F(SqliteLayer, NanBindsAsNullAndMatchesNothing) {
    Connection c = open();
    for (double bound : {std::nan(""), 0.0}) {
        // A comparison with NULL is never true in SQL, so the NaN counts no rows, while 0.0 counts
        // both 2.5 and the empty text.
        auto s = c.prepare("SELECT count(*) FROM t WHERE b > ?", 1);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->bind_double(1, bound));
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(*s->real(0), std::isnan(bound) ? 0.0 : 2.0);  // TEXT sorts above every number
    }
}

TEST_F(SqliteLayer, BusyTimeoutBoundsTheWaitForAWriter) {
    Connection c = open(50);
    // The transaction stays open, so its exclusive lock outlasts the reader's 50 ms timeout.
    exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (3, 3, 3, 3, 3);");
    auto s = c.prepare("SELECT count(*) FROM t", 0);
    // The lock may be met while preparing, when the schema is read, or at the first step; either
    // is accepted.
    const std::string text = s ? message(s->step().error()) : message(s.error());
    EXPECT_EQ(text, "SQLite error: database is locked");
    exec("COMMIT;");
    auto again = c.prepare("SELECT count(*) FROM t", 0);
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(*again->real(0), 3.0);
}

TEST_F(SqliteLayer, FileThatIsNotADatabase) {
    const std::string path = (dir_ / "notes.txt").string();
    std::ofstream(path) << std::string(2000, 'x');
    auto c = Connection::open_read_only(path, 5000);
    // Opening succeeds because SQLite does not read the file's header until the first query.
    ASSERT_TRUE(c);
    auto names = query_texts(*c, kListTables);
    ASSERT_FALSE(names);
    EXPECT_EQ(message(names.error()), "SQLite error: file is not a database");
}

TEST_F(SqliteLayer, QueryTexts) {
    exec("CREATE TABLE \"meta_x\" (a); CREATE TABLE \"odd \"\"name\" (a);");
    Connection c = open();
    auto names = query_texts(c, kListTables);
    ASSERT_TRUE(names);
    // The tables come back in order of creation, not sorted by name, and the doubled quote in the
    // SQL is a single one in the name.
    EXPECT_EQ(*names, (std::vector<std::string>{"t", "meta_x", "odd \"name"}));
}

}  // namespace
}  // namespace tessal::db::sqlite
