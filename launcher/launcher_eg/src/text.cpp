#include "text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace QuillonDesk::text {
namespace {

// Reads the UTF-8 sequence starting at `i`: how many bytes of it are well-formed, and how many it needs.
struct Sequence {
    std::size_t matched;
    std::size_t needed;
};

Sequence read_sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return {1, 1};
    std::size_t needed = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, 2};  // a byte that starts no sequence: broken on its own
    }
    std::size_t matched = 1;
    while (matched < needed && i + matched < s.size()) {
        const std::uint8_t b = byte(i + matched);
        const bool fits = matched == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!fits) break;
        ++matched;
    }
    return {matched, needed};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence seq = read_sequence(bytes, i);
        if (seq.matched != seq.needed) return false;
        i += seq.matched;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // A broken sequence becomes one U+FFFD for its longest well-formed beginning.
        const Sequence seq = read_sequence(bytes, i);
        if (seq.matched == seq.needed) out.append(bytes.substr(i, seq.matched));
        else out += "\xEF\xBF\xBD";
        i += seq.matched;
    }
    return out;
}

std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            else out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace QuillonDesk::text
