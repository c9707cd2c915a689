#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "error.hpp"
#include "text.hpp"

namespace tessal {
namespace {

TEST(FormatF64, ShortestRoundTripWithoutExponent) {
    const struct { double value; const char* text; } cases[] = {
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
    for (double v : {std::numeric_limits<double>::denorm_min(), -2.2250738585072009e-308,
                     -std::numeric_limits<double>::max()}) {
        const std::string text = format_f64(v);
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(CoreError, MessagesAndDebugRendering) {
    using E = CoreError;
    const struct { CoreError error; const char* message; const char* debug; } cases[] = {
        {E::Io{"failed to fill whole buffer"}, "IO error: failed to fill whole buffer", "Io(\"failed to fill whole buffer\")"},
        {E::Sqlite{"no such table: x"}, "SQLite error: no such table: x", "Sqlite(\"no such table: x\")"},
        {E::Fiff{"bad tag"}, "FIFF parse error: bad tag", "Fiff(\"bad tag\")"},
        {E::Npy{"bad magic"}, "NPY parse error: bad magic", "Npy(\"bad magic\")"},
        {E::DimensionMismatch{10, 3}, "Invalid input dimensions: data length 10 is not divisible by 3 channels",
         "DimensionMismatch(10, 3)"},
        {E::InvalidSamplingRate{250.0}, "Invalid sampling rate: 250 (must be > 0)", "InvalidSamplingRate(250)"},
        {E::InvalidSamplingRate{-0.5}, "Invalid sampling rate: -0.5 (must be > 0)", "InvalidSamplingRate(-0.5)"},
        {E::InvalidSamplingRate{std::nan("")}, "Invalid sampling rate: NaN (must be > 0)", "InvalidSamplingRate(NaN)"},
        {E::InvalidChannelCount{0}, "Number of channels must be positive, got 0", "InvalidChannelCount(0)"},
        {E::InsufficientData{1, 2}, "Data segment too short: 1 samples, minimum required is 2", "InsufficientData(1, 2)"},
        {E::InvalidParameter{"say \"x\""}, "Invalid parameter: say \"x\"", "InvalidParameter(\"say \\\"x\\\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(CoreError, OsErrorText) {
    EXPECT_EQ(CoreError::from_errno(ENOENT).message(), "IO error: No such file or directory (os error 2)");
}

TEST(Result, HoldsValueOrError) {
    Result<int> ok = 3;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
    Result<int> bad = invalid_parameter("x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid parameter: x");
    Result<void> done;
    EXPECT_TRUE(done);
    Result<void> failed = fail(CoreError::InvalidChannelCount{0});
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace tessal
