/*
 * Checks, repairs, trims and quotes byte strings that are expected to hold UTF-8. The scans go
 * through decode_one, which reports a scalar, a byte count and whether the sequence is well
 * formed; the forward scans move on by at least one byte per step, so they end on any input. The
 * callers differ in their answer to an ill-formed sequence: report its offset, replace it, stop
 * trimming or escape its byte. No state is kept between calls.
 */
#include "unicode.hpp"

#include <array>
#include <cstdint>

namespace tessal {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t scalar;     // kReplacement when ill-formed
    std::size_t length;  // bytes consumed: the sequence, or the maximal ill-formed subpart (at least 1)
    bool valid;
};

// Decodes one sequence at the start of `s` (non-empty). The allowed second-byte ranges exclude
// overlong forms, surrogates and values above U+10FFFF, so an ill-formed prefix is cut where the
// first byte that cannot continue it stands.
Decoded decode_one(const unsigned char* s, std::size_t n) {
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    // These bounds apply to the second byte alone; later bytes may be anything from 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 == 0xE0) {
        need = 2;
        value = b0 & 0x0F;
        // E0 followed by a byte below A0 would encode a value under 0x800, which has a two-byte
        // form.
        lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
        value = b0 & 0x0F;
    } else if (b0 == 0xED) {
        need = 2;
        value = b0 & 0x0F;
        // ED A0 would begin U+D800, the first surrogate.
        hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3;
        value = b0 & 0x07;
        // F0 followed by a byte below 90 would encode a value under 0x10000, which fits three
        // bytes.
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
        value = b0 & 0x07;
    } else if (b0 == 0xF4) {
        need = 3;
        value = b0 & 0x07;
        // F4 90 would begin U+110000, just past the last code point.
        hi = 0x8F;
    } else return {kReplacement, 1, false};
    for (std::size_t i = 1; i <= need; ++i) {
        // The length returned on failure covers the lead byte and the continuation bytes accepted
        // so far, not the byte that failed: E2 82 41 gives 2, and the next call decodes 41 as "A".
        if (i >= n) return {kReplacement, i, false};
        const unsigned char b = s[i];
        const unsigned char low = i == 1 ? lo : 0x80, high = i == 1 ? hi : 0xBF;
        if (b < low || b > high) return {kReplacement, i, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, true};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that a message cannot show as themselves: controls, format characters (the
// bidirectional overrides among them, which would reorder the text around them), separators other
// than the space, private use and noncharacters. Unassigned code points are shown as they stand.
bool shows_as_itself(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kHidden[] = {
        {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
        {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
        {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
    for (const Range& r : kHidden) {
        // The table is sorted and its ranges do not overlap, so the first range that starts above
        // c settles that c is in none. A new range has to go in at its sorted place.
        if (c < r.first) return true;
        if (c <= r.last) return false;
    }
    return true;
}

// Unsigned bytes are needed for the range tests: where char is signed, bytes from 0x80 up would
// compare as negative.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void append_hex(std::string& out, std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 8> digits{};
    std::size_t n = 0;
    // Digits come out lowest first and are appended in reverse, without padding: 0x200B is stored
    // as b, 0, 0, 2 and written "200b". The body runs once even for 0, which gives "0"; eight
    // places hold any 32-bit value.
    do {
        digits[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    const unsigned char* s = bytes_of(bytes);
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_one(s + i, bytes.size() - i);
        if (!d.valid) return i;
        i += d.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: a single ill-formed byte becomes the three bytes of U+FFFD, so the
    // result can outgrow its input.
    out.reserve(bytes.size());
    const unsigned char* s = bytes_of(bytes);
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_one(s + i, bytes.size() - i);
        if (d.valid) out.append(bytes.substr(i, d.length));
        else append_utf8(out, kReplacement);
        i += d.length;
    }
    return out;
}

std::string utf8_lossy(std::span<const std::byte> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void append_utf8(std::string& out, char32_t c) {
    // The ranges pick the shortest form: U+00E9 takes the two-byte branch and gives C3 A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view trim_white_space(std::string_view text) {
    const unsigned char* s = bytes_of(text);
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_one(s + begin, text.size() - begin);
        if (!d.valid || !is_white_space(d.scalar)) break;
        begin += d.length;
    }
    // From the back: find the start of the last sequence (skip continuation bytes), decode, test.
    std::size_t end = text.size();
    // Stopping at begin keeps the backward scan out of what the front scan removed; text that is
    // all white space has begin equal to its size here and comes back empty.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (s[start] & 0xC0) == 0x80 && end - start < 4) --start;
        const Decoded d = decode_one(s + start, end - start);
        // The sequence must reach exactly to end. In 20 80 the scan backs up to the space, which
        // decodes with length 1 of 2, so the stray 80 stops the trimming and both bytes stay.
        if (!d.valid || d.length != end - start || !is_white_space(d.scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string escape_quoted(std::string_view text) {
    std::string out = "\"";
    const unsigned char* s = bytes_of(text);
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_one(s + i, text.size() - i);
        if (!d.valid) {
            out += "\\x{";
            append_hex(out, s[i]);
            out += '}';
            // Moves on by one byte, not d.length, so that no byte goes unreported: E2 82 41
            // becomes \x{e2}\x{82}A, since 82 is ill-formed on its own as well.
            i += 1;
            continue;
        }
        switch (d.scalar) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (!shows_as_itself(d.scalar)) {
                out += "\\u{";
                append_hex(out, static_cast<std::uint32_t>(d.scalar));
                out += '}';
            } else {
                out.append(text.substr(i, d.length));
            }
        }
        i += d.length;
    }
    return out + "\"";
}

}  // namespace tessal
