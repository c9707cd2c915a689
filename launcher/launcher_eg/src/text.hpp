#pragma once
// Text helpers: UTF-8 validation, lossy conversion of byte strings and quoted, escaped display.
#include <filesystem>
#include <string>
#include <string_view>

namespace QuillonDesk::text {

bool is_valid_utf8(std::string_view bytes);

// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes hold a NUL, which no argument, variable or file name can carry.
inline bool has_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

// A path as the system displays it: its bytes, made valid text.
inline std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view value);

}  // namespace QuillonDesk::text
