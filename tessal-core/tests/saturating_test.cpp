/*
 * Pins saturating_u64, which turns a double into a uint64: fractions are cut off, NaN and
 * negatives give 0, and 2^64 or more gives the maximum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "saturating.hpp"

namespace tessal {
namespace {

TEST(Saturating, TruncatesTowardZeroAndSaturates) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles step by 2 just above 2^53 and by 2048 just below 2^64, so both of those inputs are
    // exact.
    const struct {
        double in;
        std::uint64_t out;
    } cases[] = {
        {std::nan(""), 0},
        {-inf, 0},
        {-1.5, 0},
        {-0.0, 0},
        {0.0, 0},
        {5e-324, 0},
        {0.999, 0},
        {1.0, 1},
        {2507.9, 2507},
        {0x1p53 + 2.0, (std::uint64_t{1} << 53) + 2},
        {0x1p64 - 2048.0, kMax - 2047},  // the largest double below 2^64 is still exact
        {0x1p64, kMax},
        {1e300, kMax},
        {inf, kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_u64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessal
