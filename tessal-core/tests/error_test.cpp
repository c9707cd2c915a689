/*
 * Checks how numbers and errors are turned into text, and how a result carries either a value or
 * an error. Number formatting is tested first because the messages for invalid sampling rates
 * contain numbers in the same style. Expected strings are compared in full, so a change of wording
 * or punctuation fails here. The tests are independent of each other.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "error.hpp"
#include "text.hpp"

namespace tessal {
namespace {

// Whole numbers get no decimal point, and the sign of zero is kept while the sign of NaN is
// dropped.
TEST(FormatF64, ShortestRoundTripWithoutExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {250.0, "250"},
        {-3.0, "-3"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.5, "0.5"},
        {-0.5, "-0.5"},
        {0.0001, "0.0001"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000"},
        {125.00000000000001, "125.00000000000001"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
    // Denormals and the largest values are written out in full and read back as themselves.
    for (double v :
         {std::numeric_limits<double>::denorm_min(), -2.2250738585072009e-308, -std::numeric_limits<double>::max()}) {
        // An exponent would show as the letter "e", which is searched for because the full text of
        // these values is too long to list. Reading the text back must give exactly the same
        // double, with no tolerance.
        const std::string text = format_f64(v);
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

// Up to 2^53 every integer is a double and its shortest digits are all of its digits; above, the
// shortest digits can be fewer than the exact expansion has, and the rest are zeros.
TEST(FormatF64, ShortestDigitsAroundTwoToThe53) {
    // Near 2^56 = 72057594037927936 the next double above is 16 away. The text 72057594037927940
    // is only 4 off, so it still reads back as 2^56, and 16 significant digits are enough; the
    // last place is filled with a zero.
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {9007199254740991.0, "9007199254740991"},              // 2^53 - 1
        {4503599627370495.5, "4503599627370495.5"},            // 2^52 - 0.5
        {9007199254740992.0, "9007199254740992"},              // 2^53
        {9007199254740994.0, "9007199254740994"},              // 2^53 + 2
        {18014398509481984.0, "18014398509481984"},            // 2^54
        {72057594037927936.0, "72057594037927940"},            // 2^56: 16 digits suffice
        {72057594037927952.0, "72057594037927950"},            // 2^56 + 16
        {-1152921504606846976.0, "-1152921504606847000"},      // -2^60
        {9223372036854775808.0, "9223372036854776000"},        // 2^63
        {1180591620717411303424.0, "1180591620717411300000"},  // 2^70
        {1e23, "100000000000000000000000"},
        {123456789012345683968.0, "123456789012345680000"},
        {1.5e300, "15" + std::string(299, '0')},
        {1e-7, "0.0000001"},
        {-1.5e-10, "-0.00000000015"},
        {5e-324, "0." + std::string(323, '0') + "5"},
    };
    // The read-back shows that the filled-in zeros lose nothing, although the text may differ from
    // the exact value of the double.
    for (const auto& c : cases) {
        const std::string text = format_f64(c.value);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
    }
}

// Every error has two renderings: a sentence for people, and a debug form that names the kind and
// lists its fields in order. Text fields are quoted and escaped only in the debug form, as the
// last row shows with its inner quotes. Numeric fields appear bare in both.
TEST(CoreError, MessagesAndDebugRendering) {
    using E = CoreError;
    const struct {
        CoreError error;
        const char* message;
        const char* debug;
    } cases[] = {
        {E::Io{"failed to fill whole buffer"}, "IO error: failed to fill whole buffer",
         "Io(\"failed to fill whole buffer\")"},
        {E::Sqlite{"no such table: x"}, "SQLite error: no such table: x", "Sqlite(\"no such table: x\")"},
        {E::Fiff{"bad tag"}, "FIFF parse error: bad tag", "Fiff(\"bad tag\")"},
        {E::Npy{"bad magic"}, "NPY parse error: bad magic", "Npy(\"bad magic\")"},
        {E::DimensionMismatch{10, 3}, "Invalid input dimensions: data length 10 is not divisible by 3 channels",
         "DimensionMismatch(10, 3)"},
        {E::InvalidSamplingRate{250.0}, "Invalid sampling rate: 250 (must be > 0)", "InvalidSamplingRate(250)"},
        {E::InvalidSamplingRate{-0.5}, "Invalid sampling rate: -0.5 (must be > 0)", "InvalidSamplingRate(-0.5)"},
        {E::InvalidSamplingRate{std::nan("")}, "Invalid sampling rate: NaN (must be > 0)", "InvalidSamplingRate(NaN)"},
        {E::InvalidChannelCount{0}, "Number of channels must be positive, got 0", "InvalidChannelCount(0)"},
        {E::InsufficientData{1, 2}, "Data segment too short: 1 samples, minimum required is 2",
         "InsufficientData(1, 2)"},
        {E::InvalidParameter{"say \"x\""}, "Invalid parameter: say \"x\"", "InvalidParameter(\"say \\\"x\\\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// The description is the C library's English text for the error number, followed by the number
// itself, which is 2 for ENOENT on Linux.
TEST(CoreError, OsErrorText) {
    EXPECT_EQ(CoreError::from_errno(ENOENT).message(), "IO error: No such file or directory (os error 2)");
}

// Values and errors both convert implicitly to a result. The state is asserted before the value or
// the error is read, so a wrong state ends the test instead of reading a member that is not there.
TEST(Result, HoldsValueOrError) {
    Result<int> ok = 3;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
    Result<int> bad = invalid_parameter("x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid parameter: x");
    // With no value to carry, a default-constructed result means success; failure has to be given
    // explicitly.
    Result<void> done;
    EXPECT_TRUE(done);
    Result<void> failed = fail(CoreError::InvalidChannelCount{0});
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace tessal
