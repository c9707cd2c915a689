/*
 * Checks the two finiteness scans, all_finite over a flat series and rows_all_finite over the same
 * values split into rows, against each other's expected answer. One bad value among 3000 must be
 * found wherever it lies, and extreme but finite values must pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "finite.hpp"

namespace tessal {
namespace {

TEST(Finite, EveryNonFiniteValueAnywhereIsFound) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::signaling_NaN(), HUGE_VAL, -HUGE_VAL};
    // Positions at both ends of a run of the scan and of the whole.
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{2047}, std::size_t{2999}}) {
        for (const double v : bad) {
            std::vector<double> x(3000, 1.0);
            x[at] = v;
            EXPECT_FALSE(all_finite(x)) << at << " " << v;
            // The 3000 values make six rows of 500 here and two rows of 1500 below, so the same
            // position falls at different places within a row.
            EXPECT_FALSE(rows_all_finite(x, 6)) << at << " " << v;  // six rows: on the pool
            EXPECT_FALSE(rows_all_finite(x, 2)) << at << " " << v;
        }
    }
}

TEST(Finite, ExtremeFiniteValuesPass) {
    const std::vector<double> x = {std::numeric_limits<double>::max(),
                                   -std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::denorm_min(),
                                   -0.0,
                                   0.0,
                                   std::numeric_limits<double>::min()};
    EXPECT_TRUE(all_finite(x));
    EXPECT_TRUE(rows_all_finite(x, 3));
    // Empty input holds no offending value and so counts as finite, even with a row count of 4.
    EXPECT_TRUE(all_finite({}));
    EXPECT_TRUE(rows_all_finite({}, 4));
}

}  // namespace
}  // namespace tessal
