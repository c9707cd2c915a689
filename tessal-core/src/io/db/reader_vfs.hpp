#pragma once
// The VFS that the reader's connections open database files through: SQLite's default VFS, except
// that the memory mapping of the main database file outlives the read transaction that made it.
//
// SQLite drops its mapping whenever another connection has changed the database, so that the next
// read maps the file again at its new size. With a writer that adds a chunk between two polls that
// is every poll, and making the mapping again costs a page fault per few pages of the whole file:
// more than reading the file the ordinary way on a large recording. Here the mapping is kept while
// the file is at least as long as it was when the mapping was made and has not grown by more than
// a few MiB beyond it; the pages past its end are read the ordinary way meanwhile.
//
// Keeping a mapping is safe exactly as long as no page of it lies past the end of the file, since
// touching such a page raises SIGBUS. A writer that follows SQLite's locking never cuts the file
// below what an open read transaction reaches (a rollback-journal writer waits for the readers; a
// WAL checkpoint truncates the file only while every reader sees the newest snapshot, whose pages
// all lie below the truncated size), and on Linux a shared mapping shows the file's current
// content, so a file cut and regrown shows its new pages through the old mapping. A file cut by
// anything else is caught by check_mapping(), which runs before SQLite can read the file for a
// statement: before it is prepared (preparing may read the schema) and as it starts running.

struct sqlite3;

namespace tessal::db::sqlite {

// The name to open connections with, registered on first use, or nullptr when SQLite refused the
// registration (connections then use the default VFS).
const char* reader_vfs();

// Whether the connection's main database file is read through this VFS: a URI may name another,
// whose mapping nothing keeps within the file, so such a connection reads the file without one.
bool reads_through_reader_vfs(sqlite3* db);

// Drops the mapping of the connection's main database file when the file is now shorter than the
// mapping, so that no statement starts with a mapping past the end of the file. A mapping with
// pages still fetched from it (another statement of the connection is running) is left to that
// statement. Does nothing for a file read through another VFS.
void check_mapping(sqlite3* db);

}  // namespace tessal::db::sqlite
