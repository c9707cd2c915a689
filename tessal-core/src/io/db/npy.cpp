/*
 * Decodes NPY blobs into float64 values or into texts. The numeric path checks the preamble, runs
 * a strict parser over the header dictionary, and copies values only once the blob is known to
 * hold as many as the shape asks for. The string path searches the header text for the pieces it
 * needs and is more lenient about the data: it returns the items that are present, even if the
 * last one is cut short. Both report failures as CoreError::Npy, and neither keeps state between
 * calls.
 */
#include "npy.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <limits>

#include "text.hpp"
#include "unicode.hpp"

namespace tessal::db {

namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

Unexpected<CoreError> npy_error(std::string text) { return fail(CoreError::Npy{std::move(text)}); }

// Does no bounds check; callers compare the blob size first.
unsigned byte_at(std::span<const std::byte> blob, std::size_t i) { return std::to_integer<unsigned>(blob[i]); }

bool has_magic(std::span<const std::byte> blob) { return blob.size() >= 6 && std::memcmp(blob.data(), kMagic, 6) == 0; }

// Starts at the highest byte and shifts down to the lowest, so the result is the same on any host:
// the bytes 0x76 0x00 give 118. The width may be at most 4, and the caller makes sure that at +
// width lies within the blob.
std::uint32_t little_endian(std::span<const std::byte> blob, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | byte_at(blob, at + i);
    return value;
}

// Where the header text lies in the blob and where the data section starts.
struct Preamble {
    std::size_t header_start;
    // Equals the blob size when the data section is empty.
    std::size_t data_start;
};

// --- the float64 reader --------------------------------------------------------------------------

// A Python dict literal with the three keys of an NPY header, as NumPy writes it:
// {'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), } followed by padding.
class HeaderParser {
public:
    // Holds only a view, so the text must outlive the parser. The position starts at 0 and is
    // never reset: one parser serves one parse() call.
    explicit HeaderParser(std::string_view text) : s_(text) {}

    // Accepts the three keys in any order, each exactly once, and nothing after the closing brace
    // but white space. `big_endian` is written only when a supported descr is read, so the caller
    // sets it beforehand.
    Result<NpyLayout> parse(bool& big_endian) {
        bool have_descr = false, have_order = false, have_shape = false;
        NpyLayout layout;
        skip_space();
        if (!take('{')) return invalid("expected '{'");
        for (;;) {
            skip_space();
            if (take('}')) break;
            std::string_view key;
            if (!string_literal(key)) return invalid("expected a key");
            skip_space();
            if (!take(':')) return invalid("expected ':'");
            skip_space();
            if (key == "descr") {
                if (have_descr) return invalid("repeated key 'descr'");
                std::string_view descr;
                // A structured type is written as a list, not a quoted text, and ends here.
                if (!string_literal(descr)) return descr_error();
                if (descr != "<f8" && descr != ">f8") {
                    return npy_error(cat("Unsupported NPY dtype ", escape_quoted(descr),
                                         "; only float64 ('<f8' or '>f8') is supported"));
                }
                big_endian = descr == ">f8";
                have_descr = true;
            } else if (key == "fortran_order") {
                if (have_order) return invalid("repeated key 'fortran_order'");
                if (word("True")) layout.fortran_order = true;
                else if (word("False")) layout.fortran_order = false;
                else return npy_error("NPY header: 'fortran_order' is not True or False");
                have_order = true;
            } else if (key == "shape") {
                if (have_shape) return invalid("repeated key 'shape'");
                auto count = shape_count();
                if (!count) return Unexpected(count.error());
                layout.count = *count;
                have_shape = true;
            } else {
                return invalid(cat("unexpected key ", escape_quoted(key)));
            }
            skip_space();
            // After a comma the loop starts again and may meet the closing brace at once, which is
            // how the trailing comma NumPy writes is accepted.
            if (take(',')) continue;
            skip_space();
            if (take('}')) break;
            return invalid("expected ',' or '}'");
        }
        skip_space();
        if (pos_ != s_.size()) return invalid("text after the dictionary");
        // The flags tell a missing key from one that holds a default value, such as fortran_order
        // False.
        if (!have_descr) return npy_error("NPY header missing key 'descr'");
        if (!have_order) return npy_error("NPY header missing key 'fortran_order'");
        if (!have_shape) return npy_error("NPY header missing key 'shape'");
        return layout;
    }

private:
    Unexpected<CoreError> invalid(std::string_view what) {
        return npy_error(cat("Invalid NPY header (", what, " at byte ", pos_, ")"));
    }
    Unexpected<CoreError> descr_error() {
        return npy_error("NPY header: 'descr' is not a single type string; only float64 is supported");
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r' ||
                                    s_[pos_] == '\f' || s_[pos_] == '\v')) {
            ++pos_;
        }
    }
    // Moves on only when the character matches, so a failed take() leaves the position free for
    // another attempt.
    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // The word must end at a boundary: "True," matches, while "Trueish" and "True_" do not.
    bool word(std::string_view w) {
        if (s_.substr(pos_).starts_with(w)) {
            const std::size_t after = pos_ + w.size();
            const bool boundary =
                after == s_.size() || !(std::isalnum(static_cast<unsigned char>(s_[after])) || s_[after] == '_');
            if (boundary) {
                pos_ = after;
                return true;
            }
        }
        return false;
    }
    // A quoted text without escapes, in single or double quotes.
    bool string_literal(std::string_view& out) {
        if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return false;
        const char quote = s_[pos_];
        const std::size_t end = s_.find(quote, pos_ + 1);
        if (end == std::string_view::npos) return false;
        out = s_.substr(pos_ + 1, end - pos_ - 1);
        // The search for the closing quote knows no escapes, so a backslash could make it stop at
        // the wrong quote; such a text is refused.
        if (out.find('\\') != std::string_view::npos || out.find('\n') != std::string_view::npos) return false;
        // The position moves only on success, so an error reported by the caller names the byte
        // where the literal starts.
        pos_ = end + 1;
        return true;
    }
    // A tuple of non-negative integers: (), (n,), (a, b), (a, b,) ...; returns the product.
    Result<std::uint64_t> shape_count() {
        if (!take('(')) return invalid("'shape' is not a tuple");
        // The empty product is 1, so the shape () stands for a single value.
        std::uint64_t product = 1;
        std::size_t n_items = 0;
        bool trailing_comma = false;
        for (;;) {
            skip_space();
            if (take(')')) break;
            const std::size_t start = pos_;
            std::uint64_t value = 0;
            // Overflow is only noted here, and the loop still consumes the remaining digits before
            // the error is returned.
            bool overflow = false;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                const auto digit = static_cast<std::uint64_t>(s_[pos_] - '0');
                // Tests before multiplying, since unsigned arithmetic would wrap. With
                // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit
                // maximum, and a 6 is refused.
                if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
                else value = value * 10 + digit;
                ++pos_;
            }
            // Also catches a sign or a lone comma, as neither is a digit.
            if (pos_ == start) return invalid("'shape' holds something other than an integer");
            if (overflow) return npy_error("NPY shape entry is too large");
            if (value != 0 && product > std::numeric_limits<std::uint64_t>::max() / value) {
                // Refused even if a later entry is zero: no writer produces such a shape.
                return npy_error("NPY shape has more elements than can be counted");
            }
            product *= value;
            ++n_items;
            skip_space();
            // Kept beyond the loop because the comma alone tells the tuple (3,) from the number
            // (3). In (2, 3) the second item has none, and the product is 6.
            trailing_comma = take(',');
            if (!trailing_comma) {
                skip_space();
                if (!take(')')) return invalid("expected ',' or ')' in 'shape'");
                break;
            }
        }
        // (3) is the integer 3, not a tuple.
        if (n_items == 1 && !trailing_comma) return invalid("'shape' is not a tuple");
        return product;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

Result<Preamble> numeric_preamble(std::span<const std::byte> blob) {
    if (!has_magic(blob)) return npy_error("Invalid NPY magic");
    if (blob.size() < 8) return npy_error("Truncated NPY header");
    const unsigned major = byte_at(blob, 6), minor = byte_at(blob, 7);
    if ((major != 1 && major != 2 && major != 3) || minor != 0) {
        return npy_error(cat("Unsupported NPY version: ", major, ".", minor));
    }
    // Version 1 stores the header length in two bytes, versions 2 and 3 in four, so the header
    // text starts at byte 10 or 12.
    const std::size_t width = major == 1 ? 2 : 4;
    if (blob.size() < 8 + width) return npy_error("Truncated NPY header");
    const std::size_t header_start = 8 + width;
    const std::size_t header_length = little_endian(blob, 8, width);
    // The subtraction cannot go below zero after the check above, and unlike a sum with the stored
    // length it cannot overflow.
    if (blob.size() - header_start < header_length) return npy_error("Truncated NPY header");
    return Preamble{header_start, header_start + header_length};
}

// Appends the values to `out` and returns the layout; a null `out` gives the layout alone. `out`
// is touched only after all checks, so a malformed blob leaves it unchanged.
Result<NpyLayout> decode_f64(std::span<const std::byte> blob, std::vector<double>* out) {
    auto preamble = numeric_preamble(blob);
    if (!preamble) return Unexpected(preamble.error());
    const std::string_view header(reinterpret_cast<const char*>(blob.data()) + preamble->header_start,
                                  preamble->data_start - preamble->header_start);
    bool big_endian = false;
    auto layout = HeaderParser(header).parse(big_endian);
    if (!layout) return layout;
    const std::size_t available = blob.size() - preamble->data_start;
    // Dividing the bytes avoids the overflow that count * 8 could have. 20 bytes of data hold 2
    // values, so a shape of 3 fails; bytes beyond the shape are ignored.
    if (layout->count > available / sizeof(double)) {
        return npy_error(cat("Truncated NPY data: the shape needs ", layout->count, " values, the blob holds ",
                             available / sizeof(double)));
    }
    if (out != nullptr && layout->count > 0) {
        const auto count = static_cast<std::size_t>(layout->count);
        const std::size_t at = out->size();
        out->resize(at + count);
        double* target = out->data() + at;
        // Copied as bytes because the data section need not be aligned for a double.
        std::memcpy(target, blob.data() + preamble->data_start, count * sizeof(double));
        // Swaps only if file and host differ: '>f8' on a little-endian host is swapped, '<f8' is
        // not.
        if (big_endian != (std::endian::native == std::endian::big)) {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t bits;
                std::memcpy(&bits, target + i, sizeof bits);
                // The swap works on an integer copy, so a half-swapped pattern is never handled as
                // a double.
                bits = __builtin_bswap64(bits);
                std::memcpy(target + i, &bits, sizeof bits);
            }
        }
    }
    return layout;
}

// --- the string reader ----------------------------------------------------------------------------

// An unsigned decimal: an optional "+", then only the digits 0 to 9, without overflow.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::string_view what) {
    // `what` is put in front of the error texts so that they name the field. Only one "+" is
    // removed: "++5" fails at the second.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return npy_error(cat(what, "cannot parse an integer from empty text"));
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return npy_error(cat(what, "invalid digit in integer"));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return npy_error(cat(what, "number too large for a 64-bit count"));
        }
        value = value * 10 + digit;
    }
    return value;
}

enum class ItemKind { Utf32, Bytes };

// Takes whole 4-byte units only, so up to three bytes at the end of a cut item are left out.
std::string decode_utf32_item(std::span<const std::byte> item) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= item.size(); i += 4) {
        const char32_t unit = little_endian(item, i, 4);
        // Shorter texts are padded with zero units up to the item width, so the first zero ends
        // the text.
        if (unit == 0) break;
        if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) continue;  // no scalar value: skipped
        append_utf8(out, unit);
    }
    return out;
}

// Ends at the first zero byte or, when the text fills the item, at the item's end.
std::string decode_bytes_item(std::span<const std::byte> item) {
    std::size_t end = 0;
    while (end < item.size() && byte_at(item, end) != 0) ++end;
    return utf8_lossy(item.first(end));
}

}  // namespace

// Adds after the values already in `out`, which lets a caller collect the time stamps of many rows
// in one vector.
Result<NpyLayout> append_npy_f64(std::span<const std::byte> blob, std::vector<double>& out) {
    return decode_f64(blob, &out);
}

// The values stay in the order of the blob; the returned flag tells the caller how to index them.
Result<NpyF64> read_npy_f64(std::span<const std::byte> blob) {
    NpyF64 result;
    auto layout = decode_f64(blob, &result.values);
    if (!layout) return Unexpected(layout.error());
    result.fortran_order = layout->fortran_order;
    return result;
}

// Gives the number of items if the shape is one-dimensional or has a side of length 1: (5,) gives
// 5, and (7, 1) and (1, 7) give 7. Nothing is returned for (), (2, 3), three or more numbers, or a
// shape it cannot read.
std::optional<std::uint64_t> parse_npy_shape(std::string_view header) {
    constexpr std::string_view kKey = "'shape': (";
    const std::size_t at = header.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = header.substr(at + kKey.size());
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    std::string_view inside = rest.substr(0, close);
    for (;;) {
        const std::size_t comma = inside.find(',');
        const std::string_view part = trim_white_space(inside.substr(0, comma));
        // The empty piece after the comma in "5," is no number and is passed over.
        if (!part.empty()) {
            auto value = parse_unsigned(part, "");
            if (!value) return std::nullopt;
            if (numbers.size() == 2) return std::nullopt;  // three or more numbers
            numbers.push_back(*value);
        }
        if (comma == std::string_view::npos) break;
        inside.remove_prefix(comma + 1);
    }
    if (numbers.size() == 1) return numbers[0];
    // One factor is 1, so the product cannot overflow.
    if (numbers.size() == 2 && (numbers[0] == 1 || numbers[1] == 1)) return numbers[0] * numbers[1];
    return std::nullopt;
}

Result<std::vector<std::string>> read_npy_strings(std::span<const std::byte> blob) {
    // Tested before the magic, so a blob this short, even an empty one, counts as no texts and not
    // as an error. From 10 bytes on, the two-byte length at byte 8 can be read.
    if (blob.size() <= 9) return std::vector<std::string>{};
    if (!has_magic(blob)) return npy_error("Invalid NPY magic");
    const unsigned major = byte_at(blob, 6);
    std::size_t header_start = 0;
    std::uint64_t header_length = 0;
    if (major == 1) {
        header_length = little_endian(blob, 8, 2);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        if (blob.size() < 12) return npy_error("Truncated NPY v2+ header");
        header_length = little_endian(blob, 8, 4);
        header_start = 12;
    } else {
        return npy_error(cat("Unsupported NPY version: ", major));
    }
    // The sum is made in 64 bits, where a four-byte length plus 12 cannot wrap.
    const std::uint64_t data_start = header_start + header_length;
    if (blob.size() < data_start) return npy_error("Truncated NPY file");
    const std::string header = utf8_lossy(blob.subspan(header_start, static_cast<std::size_t>(header_length)));

    // The type: the first quoted piece that starts like a string type.
    std::optional<ItemKind> kind;
    std::uint64_t width = 0;
    std::string_view remaining = header;
    // Cuts the header at each single quote. {'descr': '<U12', ...} gives the pieces {, descr, ": "
    // and <U12; the last one matches and sets the width to 12 * 4 = 48 bytes.
    while (!kind) {
        const std::size_t quote = remaining.find('\'');
        const std::string_view piece = remaining.substr(0, quote);
        if (piece.size() >= 2) {
            if (piece.starts_with("<U")) {
                auto n = parse_unsigned(piece.substr(2), "NPY UTF-32 width parse: ");
                if (!n) return Unexpected(n.error());
                // Four bytes per character: a width whose item size overflows is too large as well.
                if (*n > std::numeric_limits<std::uint64_t>::max() / 4) {
                    return npy_error("NPY UTF-32 width parse: number too large for a 64-bit count");
                }
                kind = ItemKind::Utf32;
                width = *n * 4;
            } else if (piece.starts_with(">U")) {
                return npy_error(
                    cat("Unsupported NPY dtype ", escape_quoted(piece), "; only `<U<N>` and `|S<N>` are supported"));
            } else if (piece.starts_with("|S")) {
                auto n = parse_unsigned(piece.substr(2), "NPY |S width parse: ");
                if (!n) return Unexpected(n.error());
                kind = ItemKind::Bytes;
                width = *n;
            }
        }
        if (kind || quote == std::string_view::npos) break;
        remaining.remove_prefix(quote + 1);
    }
    if (!kind) return npy_error("NPY header missing descr");
    // Must come before the division by `width` below; items of no width give no texts, whatever
    // the shape says.
    if (width == 0) return std::vector<std::string>{};
    if (header.find("'fortran_order': True") != std::string::npos) {
        return npy_error("fortran_order=True is not supported");
    }
    const auto count = parse_npy_shape(header);
    if (!count) {
        return npy_error("NPY shape is not 1-D or single-column/row 2-D; multi-channel string arrays not supported");
    }

    // Items come from the bytes present: never more than the data section holds, whatever the count.
    const std::span<const std::byte> data = blob.subspan(static_cast<std::size_t>(data_start));
    // Rounds up so that a cut last item still counts: with <U2 items of 8 bytes, 20 bytes of data
    // give 3 items, the third with 4 bytes and thus one character at most.
    const std::uint64_t present = data.size() / width + (data.size() % width != 0 ? 1 : 0);
    const auto n_items = static_cast<std::size_t>(std::min(*count, present));
    std::vector<std::string> texts;
    texts.reserve(n_items);
    for (std::size_t i = 0; i < n_items; ++i) {
        // i is below `present`, so the offset lies inside the data and the size left after it is
        // at least 1.
        const std::size_t offset = static_cast<std::size_t>(i * width);
        const std::span<const std::byte> item =
            data.subspan(offset, static_cast<std::size_t>(std::min<std::uint64_t>(width, data.size() - offset)));
        texts.push_back(*kind == ItemKind::Utf32 ? decode_utf32_item(item) : decode_bytes_item(item));
    }
    return texts;
}

}  // namespace tessal::db
