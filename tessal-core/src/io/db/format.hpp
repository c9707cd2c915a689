#pragma once
// The recording database as this module reads it: per device a table "meta_<id>" (channels,
// channels_type, channels_unit, sf, id) and a table "data_<id>" (data, time, local_clock), NPY blobs
// in data and time. Table names come from the database file and from callers, so they reach SQL
// text only through quoted_table(), after their device id has passed validate_device_id().

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "io/db/sqlite.hpp"

namespace tessal::db {

inline constexpr std::string_view kMetaPrefix = "meta_";
inline constexpr std::string_view kDataPrefix = "data_";
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kMaxDeviceIdBytes = 256;

// A device id is 1 to 256 bytes of A-Z, a-z, 0-9, "_" and "-"; the length is checked first.
Result<void> validate_device_id(std::string_view id);

// The table name without every leading "meta_": meta_meta_eeg gives eeg.
std::string_view strip_meta_prefix(std::string_view name);

// The double-quoted SQL identifier of the table `prefix` + `id` ("meta_", "data_", the stripped
// "meta_" repetitions of a listed name, or nothing). Fails with the device-id error unless `id`
// passes the rule; quote characters are doubled all the same.
Result<std::string> quoted_table(std::string_view prefix, std::string_view id);

// The items of a comma list exactly as they stand between the commas (views into `text`); an empty
// text is one empty item, a trailing comma gives a trailing empty item.
std::vector<std::string_view> split_at_commas(std::string_view text);

// Opens a recording database: read-only, URI names, extended result codes, 5000 ms busy timeout.
Result<sqlite::Connection> open_database(std::string_view path);

// The first column of every row of a parameterless query, as texts in the order returned.
Result<std::vector<std::string>> query_texts(const sqlite::Connection& connection, std::string_view sql);

// The columns of a device's metadata row, each read with its storage class checked.
struct MetaRow {
    std::string channels;
    std::string channels_type;
    std::string channels_unit;
    double sf = 0.0;
    std::string id;
};

// The first row of the metadata table whose quoted name is given, or nothing when it has no row.
Result<std::optional<MetaRow>> read_meta_row(const sqlite::Connection& connection, std::string_view quoted_table);

inline constexpr std::string_view kListTables = "SELECT name FROM sqlite_master WHERE type='table'";

}  // namespace tessal::db
