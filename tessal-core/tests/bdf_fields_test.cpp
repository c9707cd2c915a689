/*
 * Pins down how text fields of a BDF header are parsed, how a channel of status codes becomes
 * timed annotations, and how both meet when a whole recording is read. The field tests run tables
 * of texts against an exact value or the exact error message, so rewording a message breaks them.
 * The status tests work on plain vectors of codes and a sample rate. The last test builds a
 * complete file in a string, byte by byte, and reads it through a memory source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "io/bdf.hpp"

namespace tessal::bdf {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A success becomes a fixed text, so a parse that wrongly succeeds shows up as a string mismatch
// instead of error() being called on a result that holds a value.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("(no error)") : r.error().message();
}

TEST(BdfIntegerField, DigitsWithAnOptionalPlus) {
    const struct {
        const char* text;
        std::uint64_t value;
    } good[] = {
        {"0", 0},
        {"+7", 7},
        {"00000256", 256},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : good) EXPECT_EQ(*parse_int_field(c.text), c.value) << c.text;
    // The message quotes the rejected text unchanged, then gives the reason. Empty input has its
    // own reason, while a lone sign counts as an invalid digit.
    const struct {
        const char* text;
        const char* reason;
    } bad[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {"1 2", "invalid digit found in string"},
        {"0x10", "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
        // digits are taken from the left: the overflow comes before the letter
        {"99999999999999999999x", "number too large to fit in target type"},
        {"1x99999999999999999999", "invalid digit found in string"},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(error_of(parse_int_field(c.text)),
                  std::string("Invalid parameter: BDF header integer parse: \"") + c.text + "\": " + c.reason);
    }
}

// The exponent alone does not decide overflow or underflow: 0.0001e-320 is 1e-324, less than half
// of the smallest double (about 4.9e-324), and so rounds to zero. Values out of range give
// infinity or zero, not an error.
TEST(BdfFloatField, DecimalLiteralsAndWords) {
    const struct {
        const char* text;
        double value;
    } good[] = {
        {"1", 1.0},
        {"-2.5", -2.5},
        {"+.5", 0.5},
        {"3.", 3.0},
        {"1e3", 1000.0},
        {"1E-3", 1e-3},
        {"-0", -0.0},
        {"2.5e+2", 250.0},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"0.0001e-320", 0.0},
        {"4.9e-324", 4.9e-324},
        {"123456789012e-400", 0.0},
        {"0.000000000000000000001e330", kInf},  // 1e309
    };
    for (const auto& c : good) {
        auto v = parse_float_field(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
        // -0.0 and 0.0 compare equal, so the sign has to be checked separately.
        EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
    }
    // NaN is unequal to itself and so cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(*parse_float_field("nan")));
    EXPECT_TRUE(std::isnan(*parse_float_field("-NaN")));
    // Several of these, such as the hexadecimal float, nan(1) and a number followed by a blank,
    // would be taken whole or in part by strtod; here the entire text must be a plain decimal
    // literal or a known word.
    for (const char* text : {".", "-", "+", "e5", "1e", "1e+", "1.2.3", "1,5", "infinit", "nan(1)", "0x1p3", "1 "}) {
        EXPECT_EQ(error_of(parse_float_field(text)),
                  std::string("Invalid parameter: BDF header float parse: \"") + text + "\": invalid float literal");
    }
    EXPECT_EQ(error_of(parse_float_field("")),
              "Invalid parameter: BDF header float parse: \"\": cannot parse float from empty string");
}

TEST(BdfStatus, EveryRunOfOneNonZeroCodeIsOneEvent) {
    const std::vector<std::uint16_t> codes = {0, 0, 5, 5, 5, 0, 7, 7, 3};
    // At 2 samples a second, the three 5s from index 2 start at 2 / 2 = 1.0 s and last 3 / 2 = 1.5
    // s. The change from 7 to 3 splits events without a zero between them, and the end of the data
    // closes the last run.
    const auto events = status_to_annotations(codes, 2.0);
    ASSERT_EQ(events.size(), 3u);
    const struct {
        double onset, duration;
        const char* text;
    } expected[] = {{1.0, 1.5, "5"}, {3.0, 1.0, "7"}, {4.0, 0.5, "3"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].onset, expected[i].onset);
        EXPECT_EQ(events[i].duration, expected[i].duration);
        EXPECT_EQ(events[i].description, expected[i].text);
    }
    // A run may begin at the very first sample, with no zero before it. The final 1 is a single
    // sample at 4 Hz, which lasts 0.25 s.
    const std::vector<std::uint16_t> from_start = {65535, 65535, 1};
    const auto open = status_to_annotations(from_start, 4.0);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].description, "65535");
    EXPECT_EQ(open[0].onset, 0.0);
    EXPECT_EQ(open[1].duration, 0.25);
}

TEST(BdfStatus, NothingWithoutCodesOrAUsableRate) {
    const std::vector<std::uint16_t> codes = {1, 1};
    EXPECT_TRUE(status_to_annotations({}, 2.0).empty());
    // Onsets and durations are sample counts divided by the rate, so a rate that is zero, negative
    // or not finite gives no events at all.
    for (double fs : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), kInf}) {
        EXPECT_TRUE(status_to_annotations(codes, fs).empty()) << fs;
    }
    const std::vector<std::uint16_t> idle = {0, 0, 0};
    EXPECT_TRUE(status_to_annotations(idle, 2.0).empty());
}

// The match is case-sensitive: a caller has to upper-case the label first, as the last expectation
// shows.
TEST(BdfStatus, TheWordIsLookedForInTheUpperCasedLabel) {
    EXPECT_TRUE(contains_status("STATUS"));
    EXPECT_TRUE(contains_status("TRIGGERSTATUS2"));
    EXPECT_FALSE(contains_status("STAT"));
    EXPECT_FALSE(contains_status("status"));
}

TEST(BdfReader, ReadsFromABufferInMemory) {
    // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
    // the \xff escape.
    std::string file =
        "\xff"
        "BIOSEMI";
    // Header fields have fixed widths and no separators, so each text is padded with blanks to its
    // width; one wrong width would shift every field after it.
    auto put = [&](std::string_view text, std::size_t width) {
        std::string f(text);
        f.resize(width, ' ');
        file += f;
    };
    // The first nine widths add up to 248 and, with the 8 bytes already in the string, make the
    // 256-byte main header. The other ten are the 256 bytes for the single signal, which gives the
    // header size of 512 stated in the fifth field.
    for (auto [text, width] : std::vector<std::pair<const char*, std::size_t>>{{"p", 80},
                                                                               {"r", 80},
                                                                               {"d", 8},
                                                                               {"t", 8},
                                                                               {"512", 8},
                                                                               {"", 44},
                                                                               {"1", 8},
                                                                               {"1", 8},
                                                                               {"1", 4},
                                                                               {"Status", 16},
                                                                               {"", 80},
                                                                               {"", 8},
                                                                               {"0", 8},
                                                                               {"1", 8},
                                                                               {"0", 8},
                                                                               {"1", 8},
                                                                               {"", 80},
                                                                               {"2", 8},
                                                                               {"", 32}}) {
        put(text, width);
    }
    // Two little-endian 24-bit samples, 3 and -1. The explicit length keeps the zero bytes, at
    // which a plain C string would end.
    file += std::string("\x03\x00\x00\xff\xff\xff", 6);
    bytes::MemorySource source(std::as_bytes(std::span(file)));
    auto recording = read_bdf_source(source);
    ASSERT_TRUE(recording) << recording.error().message();
    const Device* device = recording->find("default");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(std::vector<double>(device->data.begin(), device->data.end()), (std::vector<double>{3.0, -1.0}));
    // The status channel is kept as data and also yields events. The sample -1 is 0xffffff, whose
    // low 16 bits are the code 65535.
    ASSERT_EQ(device->annotations.size(), 2u);
    EXPECT_EQ(device->annotations[1].description, "65535");
}

}  // namespace
}  // namespace tessal::bdf
