#pragma once
// UTF-8 text as the readers of outside files meet it: validation, lossy decoding, Unicode white
// space and the escaped quoting that error messages use for untrusted texts.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessal {

// The byte offset of the first ill-formed sequence, or nothing when the text is valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every maximal ill-formed subpart replaced by U+FFFD (the Unicode
// recommendation that Python's "replace" error handler also follows).
std::string utf8_lossy(std::span<const std::byte> bytes);
std::string utf8_lossy(std::string_view bytes);

// Appends a Unicode scalar value (not a surrogate, at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t scalar);

// The text without leading and trailing Unicode White_Space characters (tab, line feed, vertical
// tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Expects valid UTF-8; trimming stops at an ill-formed byte.
std::string_view trim_white_space(std::string_view text);

// The text between double quotes with backslash, double quote and non-printable characters escaped
// (\\, \", \t, \r, \n; \u{XX} for other controls, format characters, separators other than the
// space, private use and noncharacters; \x{XX} for a byte that is not UTF-8), so that a message
// shows exactly which text was refused.
std::string escape_quoted(std::string_view text);

}  // namespace tessal
