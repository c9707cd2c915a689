#include "sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "io/db/reader_vfs.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace tessal::db::sqlite {

namespace {

CoreError sqlite_error(std::string text) { return CoreError::Sqlite{std::move(text)}; }

// SQLite's message for the last failed call on the connection.
std::string message_of(sqlite3* db, int rc) {
    return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
}

// The sorter behind ORDER BY on a table without an index keeps its rows in memory instead of
// spilling them to temporary files.
constexpr std::string_view kSortInMemory = "PRAGMA temp_store=MEMORY";

// Reads through the reader VFS go through a memory mapping of the file (reader_vfs.hpp): a
// statement that walks a table without an index reaches each row's later columns through every
// overflow page of its blobs, and SQLite then reads those pages in place instead of copying each
// one into its page cache. The mapping is asked as large as SQLite allows; SQLite lowers the
// request to its compiled-in maximum and never maps past the end of the file.
constexpr std::string_view kMapTheFile = "PRAGMA mmap_size=9223372036854775807";

// Runs a statement that only sets the connection up (it reads nothing from the file) to its end.
Result<void> apply_setting(const Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql, 0);
    if (!statement) return Unexpected(statement.error());
    for (;;) {
        auto row = statement->step();
        if (!row) return Unexpected(row.error());
        if (!*row) return {};
    }
}

const char* storage_class_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
    }
}

}  // namespace

Result<Connection> Connection::open_read_only(std::string_view path, int busy_timeout_ms) {
    if (auto nul = path.find('\0'); nul != std::string_view::npos) {
        return fail(sqlite_error(cat("path holds a NUL character at byte ", nul)));
    }
    const std::string name(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, reader_vfs());
    Connection connection(db);  // closes the handle SQLite gives back even when the open failed
    if (rc != SQLITE_OK) return fail(sqlite_error(message_of(db, rc)));
    sqlite3_extended_result_codes(db, 1);
    if (auto timeout = connection.set_busy_timeout(busy_timeout_ms); !timeout) return Unexpected(timeout.error());
    if (auto sorting = apply_setting(connection, kSortInMemory); !sorting) return Unexpected(sorting.error());
    if (reads_through_reader_vfs(db)) {
        if (auto mapping = apply_setting(connection, kMapTheFile); !mapping) return Unexpected(mapping.error());
    }
    return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    // Statements never outlive their connection here; were one to, the v2 close would wait for its
    // finalisation instead of failing and leaking the connection.
    sqlite3_close_v2(db_);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return fail(sqlite_error(message_of(db_, rc)));
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql, int n_parameters) const {
    check_mapping(db_);
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    Statement statement(db_, stmt);
    if (rc != SQLITE_OK) {
        std::string text = message_of(db_, rc);
        if (const int offset = sqlite3_error_offset(db_); offset >= 0) {
            text = cat(text, " in ", sql, " at offset ", offset);
        }
        return fail(sqlite_error(std::move(text)));
    }
    if (stmt == nullptr) return fail(sqlite_error(cat("empty statement: ", sql)));
    if (const int count = sqlite3_bind_parameter_count(stmt); count != n_parameters) {
        return fail(sqlite_error(cat("statement takes ", count, " parameters, ", n_parameters, " expected: ", sql)));
    }
    return statement;
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

CoreError Statement::failure() const { return sqlite_error(message_of(db_, SQLITE_ERROR)); }

Result<void> Statement::bind_double(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail(failure());
    return {};
}

Result<bool> Statement::step() {
    if (sqlite3_stmt_busy(stmt_) == 0) check_mapping(db_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(failure());
}

CoreError Statement::wrong_class(int column, std::string_view expected) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return sqlite_error(cat("column ", column, " (", name != nullptr ? name : "?", ") holds ",
                            storage_class_name(sqlite3_column_type(stmt_, column)), ", expected ", expected));
}

bool Statement::is_blob(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_BLOB; }

Result<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(wrong_class(column, "TEXT"));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    if (bytes == nullptr && size > 0) return fail(failure());  // out of memory while converting
    std::string value(bytes != nullptr ? bytes : "", size);
    if (auto bad = first_invalid_utf8(value)) {
        const char* name = sqlite3_column_name(stmt_, column);
        return fail(sqlite_error(cat("column ", column, " (", name != nullptr ? name : "?",
                                     ") holds text that is not valid UTF-8 (at byte ", *bad, ")")));
    }
    return value;
}

Result<double> Statement::real(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, column);
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(stmt_, column));
    default: return fail(wrong_class(column, "REAL or INTEGER"));
    }
}

Result<std::span<const std::byte>> Statement::blob(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return fail(wrong_class(column, "BLOB"));
    const void* bytes = sqlite3_column_blob(stmt_, column);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    if (bytes == nullptr && size > 0) return fail(failure());
    return std::span<const std::byte>(static_cast<const std::byte*>(bytes), bytes != nullptr ? size : 0);
}

}  // namespace tessal::db::sqlite
