#pragma once
// BDF files (24-bit samples, the header starting with the byte 0xFF and "BIOSEMI"): the reader of
// one device, whose status channel becomes its annotations.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/source.hpp"
#include "error.hpp"
#include "recording.hpp"

namespace tessal::bdf {

// A header of more than this many bytes per data record is refused.
inline constexpr std::uint64_t kRecordBytesCap = std::uint64_t{1} << 28;

// Reads the BDF file at `path` into a recording of one device, "default". A signal that interrupts
// the open or a read asks the hook.
Result<Recording> read_bdf(std::string_view path, bytes::InterruptHook hook = {});
// The same on any source; without a known size (a pipe) the samples grow record by record.
Result<Recording> read_bdf_source(bytes::Source& source);

// Header fields: exactly `width` bytes, ASCII only, surrounding white space removed.
Result<std::string> read_ascii_field(bytes::BufferedReader& reader, std::size_t width);
Result<std::uint64_t> read_int_field(bytes::BufferedReader& reader, std::size_t width);
Result<double> read_float_field(bytes::BufferedReader& reader);
Result<std::vector<std::string>> read_field_array(bytes::BufferedReader& reader, std::size_t count, std::size_t width);

// The values of a trimmed field: an optional "+" and decimal digits; a decimal float or inf,
// infinity or nan in any letter case.
Result<std::uint64_t> parse_int_field(std::string_view field);
Result<double> parse_float_field(std::string_view field);

bool contains_status(std::string_view upper_label);
// Whether a trimmed label names a BDF+ (or EDF+) annotation signal, which holds text, not samples.
bool is_annotation_signal(std::string_view label);

// Every maximal run of one non-zero code is one annotation; code 0 is the idle state.
std::vector<Annotation> status_to_annotations(std::span<const std::uint16_t> codes, double fs);

}  // namespace tessal::bdf
