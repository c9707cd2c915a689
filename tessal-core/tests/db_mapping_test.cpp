// The reader's connections map the database file. Touching a mapped page past the end of the file
// raises SIGBUS, so every case that changes the file's length under a reader runs in a child process
// (a death test that must end normally): a crash fails that test and not the test runner.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/db/sqlite.hpp"

namespace tessal::db::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr int kBlobBytes = 64 * 1024;  // sixteen overflow pages a row

// The blob of row `clock` as written the `version`-th time: its bytes name the row, the page and the
// version, so a page read from the wrong place or from before a rewrite shows.
std::vector<unsigned char> blob_of(int clock, int version = 0) {
    std::vector<unsigned char> bytes(kBlobBytes);
    for (int i = 0; i < kBlobBytes; ++i) {
        bytes[i] = static_cast<unsigned char>((clock * 131 + version * 17 + i / 4096) % 251);
    }
    return bytes;
}

bool holds_blob_of(std::span<const std::byte> blob, int clock, int version = 0) {
    const auto expected = blob_of(clock, version);
    return blob.size() == expected.size() &&
           std::equal(expected.begin(), expected.end(), reinterpret_cast<const unsigned char*>(blob.data()));
}

// A writer connection through SQLite itself, as the recording program writes; it never waits.
class Writer {
public:
    Writer(const std::string& path, const std::string& journal) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        exec("PRAGMA journal_mode=" + journal);
        exec("CREATE TABLE IF NOT EXISTS d (data, time, local_clock)");
    }
    ~Writer() { sqlite3_close(db_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    int try_exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    void exec(const std::string& sql) { EXPECT_EQ(try_exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_); }
    int checkpoint(int mode) { return sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr); }

    void add_rows(int first, int last) {
        exec("BEGIN");
        sqlite3_stmt* insert = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO d VALUES (?, x'00', ?)", -1, &insert, nullptr), SQLITE_OK);
        for (int clock = first; clock < last; ++clock) {
            const auto bytes = blob_of(clock);
            sqlite3_bind_blob(insert, 1, bytes.data(), kBlobBytes, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 2, clock);
            EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
    }
    // Gives every row its blob of `version`, of the same size: the pages are written again in place
    // (in WAL mode once the WAL is copied back into the file).
    void rewrite_rows(int version) {
        exec("BEGIN");
        sqlite3_stmt* rows = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT rowid, local_clock FROM d", -1, &rows, nullptr), SQLITE_OK);
        std::vector<std::pair<sqlite3_int64, int>> clocks;
        while (sqlite3_step(rows) == SQLITE_ROW) {
            clocks.emplace_back(sqlite3_column_int64(rows, 0), sqlite3_column_int(rows, 1));
        }
        sqlite3_finalize(rows);
        sqlite3_stmt* update = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "UPDATE d SET data = ? WHERE rowid = ?", -1, &update, nullptr), SQLITE_OK);
        for (const auto& [rowid, clock] : clocks) {
            const auto bytes = blob_of(clock, version);
            sqlite3_bind_blob(update, 1, bytes.data(), kBlobBytes, SQLITE_TRANSIENT);
            sqlite3_bind_int64(update, 2, rowid);
            EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
            sqlite3_reset(update);
        }
        sqlite3_finalize(update);
        exec("COMMIT");
    }
    // Deletes the rows from `first` on and gives the freed pages back, so that the file shrinks: at
    // the commit with a rollback journal, at a checkpoint that copies the whole WAL back in WAL mode.
    int try_delete_from(int first) {
        const int rc = try_exec("DELETE FROM d WHERE local_clock >= " + std::to_string(first));
        return rc != SQLITE_OK ? rc : try_exec("VACUUM");
    }
    void delete_from(int first) { EXPECT_EQ(try_delete_from(first), SQLITE_OK) << sqlite3_errmsg(db_); }

private:
    sqlite3* db_ = nullptr;
};

constexpr const char* kPollQuery =
    "SELECT data, time, local_clock FROM d WHERE local_clock > ? ORDER BY local_clock ASC";

// The rows that a poll-like statement returns, each blob checked against its row; an error stays an error.
Result<std::vector<int>> scan(const Connection& c, int version = 0) {
    auto s = c.prepare(kPollQuery, 1);
    if (!s) return Unexpected(s.error());
    if (auto bound = s->bind_double(1, -1.0); !bound) return Unexpected(bound.error());
    std::vector<int> clocks;
    for (;;) {
        auto row = s->step();
        if (!row) return Unexpected(row.error());
        if (!*row) return clocks;
        const int clock = static_cast<int>(*s->real(2));
        EXPECT_TRUE(holds_blob_of(*s->blob(0), clock, version)) << "row " << clock << " version " << version;
        clocks.push_back(clock);
    }
}

std::vector<int> rows_of(const Connection& c, int version = 0) {
    auto rows = scan(c, version);
    EXPECT_TRUE(rows) << rows.error().debug();
    return rows ? *rows : std::vector<int>{};
}

std::vector<int> range(int first, int last) {
    std::vector<int> v;
    for (int i = first; i < last; ++i) v.push_back(i);
    return v;
}

std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_in_place(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Connection open_reader(const std::string& path) {
    auto c = Connection::open_read_only(path, 0);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return std::move(*c);
}

// Another program cuts the file between two statements (a copy over it, a crashed tool): the next
// statement fails with SQLite's error instead of faulting. Once the bytes are back, SQLite may still
// hold pages it read from the cut file (the database did not change as far as it can tell), so a
// statement gives the rows or SQLite's error; after the writer's next commit, the rows again.
void file_cut_between_statements(const std::string& path, const std::string& journal) {
    Writer w(path, journal);
    w.add_rows(0, 40);
    w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    w.add_rows(40, 45);  // in WAL mode these stay in the WAL
    Connection c = open_reader(path);
    EXPECT_EQ(rows_of(c), range(0, 45));
    int next = 45;
    for (const std::string cut : {"half", "all but the first page", "everything"}) {
        SCOPED_TRACE(cut);
        const auto bytes = read_bytes(path);  // with a rollback journal the last commit is in the file
        const std::size_t kept = cut == "half" ? bytes.size() / 2 : cut == "everything" ? 0 : 4096;
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kept)), 0);
        auto cut_short = scan(c);
        ASSERT_FALSE(cut_short);
        EXPECT_TRUE(cut_short.error().is<CoreError::Sqlite>()) << cut_short.error().debug();
        write_in_place(path, bytes);
        auto restored = scan(c);
        if (restored) {
            EXPECT_EQ(*restored, range(0, next));
        } else {
            EXPECT_TRUE(restored.error().is<CoreError::Sqlite>()) << restored.error().debug();
        }
        w.add_rows(next, next + 1);
        ++next;
        EXPECT_EQ(rows_of(c), range(0, next));
    }
    // Grown past its end with zeros and cut back: the mapping never reaches past the end.
    const auto size = fs::file_size(path);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size * 2)), 0);
    EXPECT_EQ(rows_of(c), range(0, next));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(rows_of(c), range(0, next));
}

// Another program cuts the file between two statements, and the next statement is one whose
// preparation reads the file: it names a table that SQLite's copy of the schema lacks (one that is
// missing, or one that the writer created since), so SQLite checks whether that copy is current.
// The statement gives no row or SQLite's error.
void file_cut_before_a_preparation_that_reads(const std::string& path, const std::string& journal) {
    Writer w(path, journal);
    w.add_rows(0, 40);
    if (journal == "wal") w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (const std::string cut : {"half", "everything"}) {
        SCOPED_TRACE(cut);
        for (const std::string table : {"missing", "created"}) {
            SCOPED_TRACE(table);
            Connection c = open_reader(path);
            EXPECT_EQ(rows_of(c), range(0, 40));
            if (table == "created") w.exec("CREATE TABLE created (x)");
            const auto bytes = read_bytes(path);
            ASSERT_EQ(::truncate(path.c_str(), cut == "half" ? static_cast<off_t>(bytes.size() / 2) : 0), 0);
            auto s = c.prepare("SELECT x FROM " + table, 0);
            if (s) {
                auto row = s->step();
                if (row) {
                    EXPECT_FALSE(*row);
                } else {
                    EXPECT_TRUE(row.error().is<CoreError::Sqlite>()) << row.error().debug();
                }
            } else {
                EXPECT_TRUE(s.error().is<CoreError::Sqlite>()) << s.error().debug();
            }
            write_in_place(path, bytes);
            if (table == "created") w.exec("DROP TABLE created");
        }
    }
}

// The connection's mapping limit is set anew after the file was mapped (off, then on again), the file
// grows a little and another program cuts it back to less than it grew to: the next statement fails
// with SQLite's error instead of faulting on the mapping made after the new limit.
void file_cut_after_a_new_mapping_limit(const std::string& path, const std::string& journal) {
    const bool wal = journal == "wal";
    Writer w(path, journal);
    w.add_rows(0, 40);
    if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    Connection c = open_reader(path);
    EXPECT_EQ(rows_of(c), range(0, 40));
    for (const char* setting : {"PRAGMA mmap_size=0", "PRAGMA mmap_size=1073741824"}) {
        auto s = c.prepare(setting, 0);
        ASSERT_TRUE(s && s->step()) << setting;
    }
    const auto small = fs::file_size(path);
    w.add_rows(40, 48);  // half a MiB more, so that the grown file may keep its mapping
    if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(rows_of(c), range(0, 48));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(small + (fs::file_size(path) - small) / 2)), 0);
    auto cut_short = scan(c);
    ASSERT_FALSE(cut_short);
    EXPECT_TRUE(cut_short.error().is<CoreError::Sqlite>()) << cut_short.error().debug();
}

// The writer gives pages back (the file shrinks) and grows the table again between two statements.
void writer_shrinks_and_regrows_between_statements(const std::string& path, const std::string& journal) {
    const bool wal = journal == "wal";
    Writer w(path, journal);
    w.add_rows(0, 60);
    if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    Connection c = open_reader(path);
    EXPECT_EQ(rows_of(c), range(0, 60));
    const auto large = fs::file_size(path);
    w.delete_from(5);
    if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_LT(fs::file_size(path), large / 4);
    EXPECT_EQ(rows_of(c), range(0, 5));
    w.add_rows(100, 200);
    if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_GT(fs::file_size(path), large);
    auto expected = range(0, 5);
    for (int i = 100; i < 200; ++i) expected.push_back(i);
    EXPECT_EQ(rows_of(c), expected);
}

// The writer tries to shrink the file and to checkpoint while a statement is half way. In WAL mode
// the statement's snapshot holds the checkpoint back: it copies back only what the statement does
// not need and cannot truncate the file. A rollback-journal writer cannot commit at all. Either way
// the statement reads its rows to the end, and the next statement sees the table as committed.
void writer_shrinks_during_a_statement(const std::string& path, const std::string& journal) {
    const bool wal = journal == "wal";
    Writer w(path, journal);
    w.add_rows(0, 60);
    if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    Connection c = open_reader(path);
    const auto large = fs::file_size(path);
    {
        auto s = c.prepare(kPollQuery, 1);
        ASSERT_TRUE(s && s->bind_double(1, -1.0));
        std::vector<int> seen;
        for (bool first = true;; first = false) {
            auto row = s->step();
            ASSERT_TRUE(row) << row.error().debug();
            if (!*row) break;
            seen.push_back(static_cast<int>(*s->real(2)));
            EXPECT_TRUE(holds_blob_of(*s->blob(0), seen.back())) << "row " << seen.back();
            if (!first) continue;
            if (wal) {
                w.delete_from(2);
                EXPECT_EQ(w.checkpoint(SQLITE_CHECKPOINT_TRUNCATE), SQLITE_BUSY);
                EXPECT_EQ(w.checkpoint(SQLITE_CHECKPOINT_PASSIVE), SQLITE_OK);
            } else {
                EXPECT_EQ(w.try_delete_from(2), SQLITE_BUSY);
                w.try_exec("ROLLBACK");
            }
            EXPECT_EQ(fs::file_size(path), large);
        }
        EXPECT_EQ(seen, range(0, 60));
    }
    if (!wal) w.delete_from(2);
    EXPECT_EQ(rows_of(c), range(0, 2));
    if (wal) {
        EXPECT_EQ(w.checkpoint(SQLITE_CHECKPOINT_TRUNCATE), SQLITE_OK);
    }
    EXPECT_LT(fs::file_size(path), large / 4);
    EXPECT_EQ(rows_of(c), range(0, 2));
    w.add_rows(2, 80);
    EXPECT_EQ(rows_of(c), range(0, 80));
    if (wal) {
        EXPECT_EQ(w.checkpoint(SQLITE_CHECKPOINT_TRUNCATE), SQLITE_OK);
    }
    EXPECT_EQ(rows_of(c), range(0, 80));
}

// Runs `body` in a forked child, which must end normally and without a failed expectation. The
// child reports its failures on standard error, the stream that reaches the parent's report.
template <class Body>
[[noreturn]] void run_in_child(Body body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const auto& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    }
    std::fflush(stderr);
    _exit(failed ? 1 : 0);
}

class DbMapping : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessal-mapping-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "rec.db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string path_;
};

#define EXPECT_NO_CRASH(call) EXPECT_EXIT(run_in_child([&] { call; }), ::testing::ExitedWithCode(0), "")

double pragma_value(const Connection& c, const std::string& name) {
    auto s = c.prepare("PRAGMA " + name, 0);
    EXPECT_TRUE(s && *s->step()) << name;
    return s ? *s->real(0) : -1.0;
}

TEST_P(DbMapping, ConnectionsMapTheFileAndSortInMemory) {
    { Writer w(path_, GetParam()); }
    Connection c = open_reader(path_);
    EXPECT_GE(pragma_value(c, "mmap_size"), 1 << 30);
    EXPECT_EQ(pragma_value(c, "temp_store"), 2.0);  // MEMORY
}

// Only the reader VFS keeps a mapping within the file; through a VFS that a URI names, the file is
// read without one.
TEST_P(DbMapping, UriNamingAnotherVfsReadsWithoutMapping) {
    { Writer w(path_, GetParam()); }
    Connection c = open_reader("file:" + path_ + "?vfs=unix");
    EXPECT_EQ(pragma_value(c, "mmap_size"), 0.0);
    EXPECT_EQ(pragma_value(c, "temp_store"), 2.0);
}

// The page faults that a statement walking every row's overflow pages to its local_clock takes on the
// calling thread (faults that needed no read from storage); it copies nothing out.
long faults_of_a_walk(const Connection& c) {
    auto s = c.prepare("SELECT count(*) FROM d WHERE local_clock > -1", 0);
    EXPECT_TRUE(s);
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_TRUE(s && s->step());
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
}

// The writer rewrites every row in place between two statements (with a rollback journal at its
// commit, in WAL mode when the checkpoint copies the WAL back): the statements after it read the new
// bytes through the mapping that the reader already had. A mapping made anew would fault its pages
// in again; the kept one is in place and faults none of them.
TEST_P(DbMapping, RowsRewrittenInPlaceShowThroughTheKeptMapping) {
    constexpr int kRows = 200;  // 3200 pages of blobs
    const bool wal = GetParam() == "wal";
    Writer w(path_, GetParam());
    w.add_rows(0, kRows);
    if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    Connection c = open_reader(path_);
    EXPECT_EQ(rows_of(c), range(0, kRows));
    for (int version = 1; version <= 3; ++version) {
        SCOPED_TRACE(version);
        w.rewrite_rows(version);
        if (wal) w.exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the next statements read the file alone
        EXPECT_LT(faults_of_a_walk(c), kRows / 4);
        EXPECT_EQ(rows_of(c, version), range(0, kRows));
    }
}

TEST_P(DbMapping, FileCutBetweenStatements) { EXPECT_NO_CRASH(file_cut_between_statements(path_, GetParam())); }

TEST_P(DbMapping, FileCutBeforeAPreparationThatReads) {
    EXPECT_NO_CRASH(file_cut_before_a_preparation_that_reads(path_, GetParam()));
}

TEST_P(DbMapping, FileCutAfterANewMappingLimit) {
    EXPECT_NO_CRASH(file_cut_after_a_new_mapping_limit(path_, GetParam()));
}

TEST_P(DbMapping, WriterShrinksAndRegrowsBetweenStatements) {
    EXPECT_NO_CRASH(writer_shrinks_and_regrows_between_statements(path_, GetParam()));
}

TEST_P(DbMapping, WriterShrinksDuringAStatement) {
    EXPECT_NO_CRASH(writer_shrinks_during_a_statement(path_, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Journal, DbMapping, ::testing::Values("wal", "delete"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace tessal::db::sqlite
