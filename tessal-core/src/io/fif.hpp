#pragma once
// FIF files: the reader of one measurement (channels, calibrated raw samples, annotations and
// events) and the writer of one device in single precision, both on the FIF tag layer.

#include <string_view>

#include "bytes/source.hpp"
#include "error.hpp"
#include "recording.hpp"

namespace tessal::fif {

// Reads the FIF file at `path` into a recording of one device, "default". Every failure is
// CoreError::Fiff, an open failure included. A signal that interrupts the open or a read asks the hook.
Result<Recording> read_fif(std::string_view path, bytes::InterruptHook hook = {});
// The same on any source that knows its size (a buffer in memory, an open regular file).
Result<Recording> read_fif_source(bytes::Source& source);

// Writes the device's rate, channel names and positions, and samples as a new FIF file (truncating
// an existing one). A failed create or final flush is CoreError::Io, a failed tag write
// CoreError::Fiff; samples that do not fit one data buffer are refused before the file is created.
// A signal that interrupts the create or a write asks the hook.
Result<void> write_fif_file(std::string_view path, const Device& device, bytes::InterruptHook hook = {});

// The name as written into a channel record: at most 15 bytes, cut before a character that would
// not fit whole.
std::string_view fif_channel_name(std::string_view name);

}  // namespace tessal::fif
