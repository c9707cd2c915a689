// The BDF header field parsers on any text, against the C library's reading of the same number, the field
// readers on the input taken as a run of header fields, and the trigger runs of the input taken as codes.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "io/bdf.hpp"
#include "support.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace {

using namespace tessal;

// Plain comparisons take a char of any value, while std::isdigit is undefined for a negative char,
// which a byte above 0x7F becomes where char is signed.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns a view into the caller's bytes, so they must outlive the result. Text of nothing but
// white space gives an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Folds ASCII capitals in `s` alone, so `word` must be given in lower case: "InF" equals "inf",
// but nothing with a letter equals "INF".
bool lower_equals(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != word[i]) return false;
    }
    return true;
}

// Builds the full message expected for a refused field. The checks compare whole strings, so any
// change to the parsers' wording has to be made here as well.
std::string refusal(const char* what, std::string_view field, const char* reason) {
    return cat("Invalid parameter: BDF header ", what, " parse: ", escape_quoted(field), ": ", reason);
}

// Works out the expected result independently of the parser, then compares value or message. One
// leading '+' is allowed and a '-' is not: "+12" gives 12, while "-5", "+" and "++1" are invalid
// digits.
void check_int(std::string_view field) {
    auto value = bdf::parse_int_field(field);
    std::string_view digits = field;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Index of the first character that is no digit, or the size if there is none: 2 for "12x".
    const std::size_t bad =
        std::find_if(digits.begin(), digits.end(), [](char c) { return !digit(c); }) - digits.begin();
    std::uint64_t prefix = 0;
    // Reads just the digits before `bad`. With none there, from_chars reports invalid_argument and
    // leaves `prefix` at 0, so this does not count as an overflow.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + bad, prefix);
    const bool overflows = ec == std::errc::result_out_of_range;
    // The order of the branches is the order of precedence of the errors. Empty text comes first
    // because it has its own message. Overflow comes before a bad character, so
    // "18446744073709551616x" is too large rather than an invalid digit.
    if (field.empty()) {
        fuzz::require(
            !value && value.error().message() == refusal("integer", field, "cannot parse integer from empty string"),
            "an empty integer field");
    } else if (overflows) {
        // Read from the left, the digits before any other character are already too many.
        fuzz::require(
            !value && value.error().message() == refusal("integer", field, "number too large to fit in target type"),
            "an integer above 2**64 - 1");
    } else if (digits.empty() || bad < digits.size()) {
        fuzz::require(!value && value.error().message() == refusal("integer", field, "invalid digit found in string"),
                      "an integer field with another character");
    } else {
        fuzz::require(value && *value == prefix, "an integer as the C++ library reads it");
    }
    if (!value) {
        // Holds for arbitrary input bytes, so the field quoted in the message must have been
        // escaped into valid UTF-8.
        fuzz::require(value.error().is<CoreError::InvalidParameter>() && !first_invalid_utf8(value.error().message()),
                      "a UTF-8 InvalidParameter");
    }
}

// The float literals the reader accepts: a sign, digits with at most one point (a digit at least), an
// exponent with digits; or inf, infinity or nan in any case.
bool float_literal(std::string_view s) {
    // The grammar is spelled out because strtod takes more than the reader does, such as leading
    // white space, "0x10" or "nan(1)". All of these are false here.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    // The words must be tried before the digits are counted, since they contain none.
    if (lower_equals(s, "inf") || lower_equals(s, "infinity") || lower_equals(s, "nan")) return true;
    const std::size_t e = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, e);
    // Position of the first point. A second one fails the loop below, so "1.2.3" is refused, while
    // "5." and ".5" pass with one digit and "." fails with none.
    const std::size_t point = mantissa.find('.');
    std::size_t n_digits = 0;
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (digit(mantissa[i])) ++n_digits;
        else if (i != point) return false;
    }
    if (n_digits == 0) return false;
    if (e == std::string_view::npos) return true;
    // Starts after the first 'e', so a second one lands in the exponent and fails the digit test:
    // "1e5e3" leaves "5e3". "1e" and "1e+" leave nothing and are refused too.
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
    return !exponent.empty() && std::all_of(exponent.begin(), exponent.end(), digit);
}

// Decides by float_literal whether the field must be read or refused, then takes strtod as the
// reference for the value.
void check_float(std::string_view field) {
    auto value = bdf::parse_float_field(field);
    if (!float_literal(field)) {
        const char* reason = field.empty() ? "cannot parse float from empty string" : "invalid float literal";
        fuzz::require(!value && value.error().message() == refusal("float", field, reason), "a refused float");
        fuzz::require(!first_invalid_utf8(value.error().message()), "the message is UTF-8");
        return;
    }
    fuzz::require(value.has_value(), "a float literal reads");
    // strtod needs a terminating NUL, which a view does not have. A NUL inside the field cannot
    // cut the copy short, because float_literal has already refused it.
    const std::string text(field);
    char* end = nullptr;
    const double expected = std::strtod(text.c_str(), &end);
    fuzz::require(end == text.c_str() + text.size(), "the C library reads the whole literal");
    // A NaN never equals itself, so it is compared by class and sign, and its payload is left
    // open.
    if (std::isnan(expected)) {
        fuzz::require(std::isnan(*value) && std::signbit(*value) == std::signbit(expected), "a NaN keeps its sign");
    } else {
        // Comparing bits tells -0.0 from 0.0, which == would not. "1e999" must give infinity and
        // "-1e-999" must give -0.0.
        fuzz::require(std::bit_cast<std::uint64_t>(*value) == std::bit_cast<std::uint64_t>(expected),
                      "the correctly rounded value, zero or infinity beyond the range");
    }
}

// The input as a run of header fields of the widths a header has, read as texts, integers and floats.
void check_field_run(std::span<const std::byte> input) {
    // Texts reads several fields with one call; the other kinds take one field per step.
    enum class As { Text, Int, Float, Texts };
    struct Step {
        As as;
        std::size_t width;
        std::size_t count = 1;
    };
    // One round takes 288 bytes, and longer input starts the table again. The Float steps must
    // stay 8 wide, because read_float_field is given no width.
    static constexpr Step kSteps[] = {{As::Text, 80}, {As::Text, 8},  {As::Int, 8},      {As::Text, 44},
                                      {As::Int, 8},   {As::Float, 8}, {As::Int, 4},      {As::Texts, 16, 3},
                                      {As::Float, 8}, {As::Int, 8},   {As::Texts, 32, 2}};
    bytes::MemorySource source(input);
    bytes::BufferedReader reader(source);
    std::size_t at = 0;
    // Has no end condition of its own: `at` grows by at least 4 bytes a step, so the input runs
    // out at last and check_failure ends the run.
    for (std::size_t i = 0;; ++i) {
        const Step step = kSteps[i % std::size(kSteps)];
        const std::size_t needed = step.width * step.count;
        // What the bytes hold: the first field that is cut short or holds a byte above ASCII ends the run.
        std::string expected_failure;
        std::vector<std::string> texts;
        for (std::size_t f = 0; f < step.count && expected_failure.empty(); ++f) {
            const std::size_t start = at + f * step.width;
            // Within a field, being cut short wins over a non-ASCII byte; between fields, the
            // earlier one wins. With 40 bytes left for three texts of 16, the third is cut short,
            // but a byte 0xFF in the first is reported instead.
            if (input.size() < start + step.width) {
                expected_failure = "IO error: failed to fill whole buffer";
                break;
            }
            const std::string_view raw(reinterpret_cast<const char*>(input.data() + start), step.width);
            // Without the cast, a signed char would be negative here and never reach 0x80.
            if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                expected_failure =
                    "Invalid parameter: Non-ASCII byte in BDF header field; file is corrupt or not a BDF";
            }
            texts.emplace_back(trimmed(raw));
        }
        // Returns true when this step had to fail, and did so with the right message; the caller
        // then stops. It is generic because the readers return different result types.
        auto check_failure = [&](const auto& result) {
            if (!expected_failure.empty()) {
                fuzz::require(!result && result.error().message() == expected_failure, "a field that cannot be read");
                return true;
            }
            return false;
        };
        switch (step.as) {
        case As::Text: {
            auto text = bdf::read_ascii_field(reader, step.width);
            if (check_failure(text)) return;
            fuzz::require(text && *text == texts[0], "the field without surrounding white space");
            break;
        }
        case As::Int: {
            auto value = bdf::read_int_field(reader, step.width);
            if (check_failure(value)) return;
            auto parsed = bdf::parse_int_field(texts[0]);
            // Text that is no number does not end the run: the reader has taken its bytes, and the
            // next step goes on behind them.
            fuzz::require(value.has_value() == parsed.has_value() &&
                              (value ? *value == *parsed : value.error().message() == parsed.error().message()),
                          "an integer field reads as its trimmed text parses");
            break;
        }
        case As::Float: {
            auto value = bdf::read_float_field(reader);
            if (check_failure(value)) return;
            auto parsed = bdf::parse_float_field(texts[0]);
            fuzz::require(value.has_value() == parsed.has_value() &&
                              (value ? std::bit_cast<std::uint64_t>(*value) == std::bit_cast<std::uint64_t>(*parsed)
                                     : value.error().message() == parsed.error().message()),
                          "a float field reads as its trimmed text parses");
            break;
        }
        case As::Texts: {
            auto fields = bdf::read_field_array(reader, step.count, step.width);
            if (check_failure(fields)) return;
            fuzz::require(fields && *fields == texts, "the fields in order");
            break;
        }
        }
        at += needed;
        // Checked after refused numbers too, so a parse error may not leave the reader in the
        // middle of a field.
        fuzz::require(reader.position() == at, "a field takes its width, no more");
    }
}

// Runs of one non-zero code, each once and in order, expand back to the codes.
void check_status(std::span<const std::byte> input) {
    // Two bytes make one code, low byte first: 01 02 is 0x0201, or 513. An odd last byte is
    // dropped, so 5 bytes give 2 codes.
    std::vector<std::uint16_t> codes(input.size() / 2);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<std::uint16_t>(std::to_integer<unsigned>(input[2 * i]) |
                                              (std::to_integer<unsigned>(input[2 * i + 1]) << 8));
    }
    for (double fs : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        fuzz::require(bdf::status_to_annotations(codes, fs).empty(), "no events without a usable rate");
    }
    for (double fs : {2.0, 512.0}) {  // powers of two: onsets and durations give the indices back exactly
        // At a rate of 2, the codes 5 5 0 7 must give "5" at 0 s for 1 s and "7" at 1.5 s for 0.5
        // s.
        const auto events = bdf::status_to_annotations(codes, fs);
        std::vector<std::uint16_t> expanded(codes.size(), 0);
        std::size_t previous_end = 0;
        std::uint16_t previous_code = 0;
        for (const Annotation& a : events) {
            const double start = a.onset * fs, length = a.duration * fs;
            // Must come before the casts and the writes to `expanded`, since it keeps their
            // indices in range. A NaN onset or duration fails these comparisons as well.
            fuzz::require(start >= static_cast<double>(previous_end) && length >= 1.0 &&
                              start + length <= static_cast<double>(codes.size()),
                          "events in order, apart, within the codes");
            unsigned code = 0;
            const auto [end, ec] =
                std::from_chars(a.description.data(), a.description.data() + a.description.size(), code);
            // Comparing with to_string refuses other spellings of the same number, such as "05".
            fuzz::require(ec == std::errc() && end == a.description.data() + a.description.size() && code > 0 &&
                              code <= 0xFFFF && a.description == std::to_string(code),
                          "a description is a non-zero code in decimal");
            const auto s = static_cast<std::size_t>(start), n = static_cast<std::size_t>(length);
            // Two touching events of the same code would expand correctly, yet are one run split
            // in two. An event at 0 has none before it.
            fuzz::require(s > previous_end || s == 0 || code != previous_code, "runs are maximal");
            for (std::size_t i = s; i < s + n; ++i) expanded[i] = static_cast<std::uint16_t>(code);
            previous_end = s + n;
            previous_code = static_cast<std::uint16_t>(code);
        }
        // Gaps between events stay 0, so a non-zero code that no event covers shows up as a
        // difference.
        fuzz::require(expanded == codes, "the events are the runs of the codes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_int(text);
    check_float(text);
    // The parsers do not trim: " 42 " is refused as it stands and gives 42 once trimmed, so both
    // forms are tried.
    check_int(trimmed(text));
    check_float(trimmed(text));
    check_field_run(fuzz::as_bytes(data, size));
    check_status(fuzz::as_bytes(data, size));
    return 0;
}
