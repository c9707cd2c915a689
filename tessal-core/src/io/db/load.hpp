#pragma once
// The whole-file reader of a recording database: every signal device with its samples and time
// stamps, and the markers of all marker streams as the annotations of every signal device.

#include <string_view>

#include "error.hpp"
#include "recording.hpp"

namespace tessal::db {

// Opens the database read-only, reads it and closes it again; any failure ends the whole load.
Result<Recording> load_db_recording(std::string_view path);

}  // namespace tessal::db
