#pragma once
// A small RAII layer over SQLite's C API for reading databases written by another program:
// read-only connections, statements that are prepared, stepped and finalised within one call, and
// column access that checks each value's storage class. Every failure is a CoreError::Sqlite whose
// text is SQLite's own message, with the statement and the error position for statement errors.
//
// Connections read the file through a memory mapping and sort in memory; reader_vfs.hpp says why
// the mapping is safe and how it follows a file that another program shrinks or regrows.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessal::db::sqlite {

class Statement;

class Connection {
public:
    // Opens `path` read-only (never creating it) with URI file names, extended result codes and the
    // busy timeout, memory-mapped reads and the sorter's temporary storage in memory. A path holding a
    // NUL character fails before SQLite sees it.
    static Result<Connection> open_read_only(std::string_view path, int busy_timeout_ms);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<void> set_busy_timeout(int milliseconds);

    // Prepares one statement. Its text is fixed by the caller; values only ever reach it through the
    // `n_parameters` placeholders, and a statement with another number of placeholders is refused.
    // Const: preparing and reading leave the connection as it is. Preparing may read the schema, so
    // it first checks the connection's mapping against the file.
    Result<Statement> prepare(std::string_view sql, int n_parameters) const;

private:
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds placeholder `index` (1-based). SQLite stores a NaN as NULL.
    Result<void> bind_double(int index, double value);

    // Advances to the next row: true when a row is ready, false when the statement is done.
    // A statement that starts running first checks the connection's mapping against the file.
    Result<bool> step();

    // Column access on the current row (0-based index). A value of another storage class is an
    // error naming the column's index, its name and the class found.
    bool is_blob(int column) const;
    Result<std::string> text(int column) const;                 // TEXT holding valid UTF-8
    Result<double> real(int column) const;                      // REAL, or INTEGER as its value
    Result<std::span<const std::byte>> blob(int column) const;  // BLOB; valid until the next step

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    CoreError failure() const;
    CoreError wrong_class(int column, std::string_view expected) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tessal::db::sqlite
