/*
 * Checks resampling by a ratio up/down from its parts outward: the number conversion, the factor
 * checks that lead to a filter, the output size arithmetic, the taps, and then whole rows. A
 * filter comes from make_resample_filter and is handed on to output_row_length or resample_with,
 * while resample_channels takes the two factors directly. Errors are compared by message, so
 * wording and the order of checks are pinned too. The last test runs resample_row beside a
 * float-index twin and asks for equal outputs, not close ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "resample.hpp"

namespace tessal {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// NaN becomes 0 and values out of range clamp to the nearer end. 2^63 is one above the highest
// int64, so it has to clamp, whereas -2^63 is exactly the lowest value.
TEST(Resample, SaturatingConversion) {
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    const struct {
        double value;
        std::int64_t want;
    } cases[] = {
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), highest},
        {-std::numeric_limits<double>::infinity(), lowest},
        {1e19, highest},
        {-1e19, lowest},
        {0x1p63, highest},
        {-0x1p63, lowest},
        {3.0, 3},
        {-7.0, -7},
        {0x1p62, std::int64_t{1} << 62},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_i64(c.value), c.want) << c.value;
}

TEST(Resample, FactorChecksAndReduction) {
    EXPECT_EQ(make_resample_filter(0, 3).error().message(), "Invalid parameter: Resampling factors must be > 0");
    EXPECT_EQ(make_resample_filter(1, 0).error().message(), "Invalid parameter: Resampling factors must be > 0");
    // A tap count of 20 * 2^62 + 1 would wrap to 1 in 64 bits.
    EXPECT_EQ(make_resample_filter(std::uint64_t{1} << 62, 1).error().message(),
              "Invalid parameter: Resampling factors too large: max(up, down) = 4611686018427387904 after reduction "
              "needs more filter taps than 64-bit sizes hold");
    // The first 50 characters end at the m of max(up, down), enough to tell this error from the
    // one for zero factors.
    EXPECT_EQ(make_resample_filter(1, kMax64).error().message().substr(0, 50),
              "Invalid parameter: Resampling factors too large: m");
    // Reduction has to come before the size check: the largest factors pass here because they
    // reduce to 1/1. Empty taps mark a ratio that needs no filtering.
    auto equal = make_resample_filter(kMax64, kMax64);
    ASSERT_TRUE(equal);
    EXPECT_EQ(equal->up, 1u);
    EXPECT_TRUE(equal->taps.empty());
    auto four_two = make_resample_filter(4, 2);
    ASSERT_TRUE(four_two);
    EXPECT_EQ(four_two->up, 2u);
    EXPECT_EQ(four_two->down, 1u);
    // The taps are designed from the reduced 2/1, not from 4/2, which gives 20 * 2 + 1 = 41 of
    // them.
    EXPECT_EQ(four_two->taps, design_resample_fir(2, 1));
    EXPECT_EQ(four_two->taps.size(), 41u);
}

TEST(Resample, OutputSizesThatWouldOverflow) {
    const ResampleFilter filter = *make_resample_filter(1000, 1);
    // The result is the length of one row, 1000 * 1000 / 1; the 3 channels do not multiply it.
    EXPECT_EQ(*output_row_length(filter, 1000, 3), 1000000u);
    EXPECT_EQ(output_row_length(filter, std::uint64_t{1} << 60, 1).error().message(),
              "Invalid parameter: Resampling output too large: 1152921504606846976 samples times up = 1000 exceed "
              "the 64-bit range");
    // n * up fits in 64 bits, but not with the filter's centre added in the signed row arithmetic.
    const std::uint64_t near_limit = (std::uint64_t{1} << 63) / 1000;
    // Here near_limit * 1000 is 808 below 2^63, while the centre of the 20001 taps is 10000, so
    // their sum passes the signed limit.
    EXPECT_FALSE(output_row_length(filter, near_limit, 1));
    // One row still fits: (2^62 - 1) / 2 rounds up to 2^61. Times 16 channels it is 2^65, so the
    // check on the product must catch it.
    EXPECT_EQ(output_row_length(*make_resample_filter(1, 2), kMax64 / 4, 16).error().message(),
              "Invalid parameter: Resampling output too large: 16 channels of 2305843009213693952 samples exceed the "
              "64-bit range");
    EXPECT_EQ(resampled_length(1000, 3, 2), 1500u);
    // A partial step rounds up: 7 / 2 = 3.5 gives 4 samples.
    EXPECT_EQ(resampled_length(7, 1, 2), 4u);
}

TEST(Resample, TapsOfEachPhaseSumToAboutOne) {
    for (auto [up, down] : {std::pair<std::uint64_t, std::uint64_t>{2, 1}, {1, 2}, {3, 2}, {2, 3}, {5, 4}, {1, 4}}) {
        const std::vector<double> taps = design_resample_fir(up, down);
        const std::uint64_t m = std::max(up, down);
        ASSERT_EQ(taps.size(), 20 * m + 1);
        // Symmetric taps delay all frequencies alike, so the filter does not distort the phase.
        for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(taps[i], taps[taps.size() - 1 - i], 1e-15);
        for (std::uint64_t phase = 0; phase < up; ++phase) {
            double sum = 0.0;
            // Each output uses just the taps of one phase, every up-th one. Their sum is the gain
            // for a constant signal, so a phase that strayed from one would put a ripple on it.
            for (std::size_t i = phase; i < taps.size(); i += up) sum += taps[i];
            EXPECT_LE(sum, 1.0 + 1e-12);
            EXPECT_GT(sum, 0.997);
        }
    }
}

TEST(Resample, ChecksInTheirOrder) {
    std::vector<double> x(10, 1.0);
    // The layout and the factor are both wrong here, and the layout must be reported first.
    EXPECT_EQ(resample_channels(x, 3, 0, 1).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 3 channels");
    EXPECT_EQ(resample_channels(x, 1, 0, 1).error().message(), "Invalid parameter: Resampling factors must be > 0");
    // Zero channels has to be caught before the divisibility check, which would otherwise take a
    // remainder by zero.
    EXPECT_EQ(resample_channels(x, 0, 2, 1).error().message(), "Number of channels must be positive, got 0");
    EXPECT_EQ(resample_with(*make_resample_filter(2, 1), x, 4).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 4 channels");
}

TEST(Resample, RowsAreIndependentAndEqualFactorsCopy) {
    std::vector<double> rows(std::size_t{5} * 37);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.2 * static_cast<double>(i)) + 0.1;
    auto copy = resample_channels(rows, 5, 3, 3);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), copy->begin(), copy->end()));

    auto all = resample_channels(rows, 5, 3, 2);  // five rows: on the pool
    ASSERT_TRUE(all);
    // Each row of 37 samples becomes 37 * 3 / 2 = 55.5, rounded up to 56.
    ASSERT_EQ(all->size(), 5u * 56);
    for (std::size_t r = 0; r < 5; ++r) {
        // A row resampled alone must equal its slice of the joint result, which fails if a filter
        // reads across a row's edge into its neighbour.
        auto one = resample_channels(std::span<const double>(rows).subspan(r * 37, 37), 1, 3, 2);
        ASSERT_TRUE(one);
        EXPECT_TRUE(std::equal(one->begin(), one->end(), all->begin() + static_cast<std::ptrdiff_t>(r * 56)));
    }
}

TEST(Resample, ShortRowsReadZerosAroundThem) {
    // One sample up by 2: output k is x[0] * tap[J + k], so it is the sample times a tap.
    const std::vector<double> one = {2.0};
    const ResampleFilter filter = *make_resample_filter(2, 1);
    auto out = resample_with(filter, one, 1);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    // Tap 20 is the centre of the 41 taps, so output 0 lines up with the sample itself.
    EXPECT_EQ((*out)[0], 2.0 * filter.taps[20]);
    EXPECT_EQ((*out)[1], 2.0 * filter.taps[21]);
}

// The integer index ranges are those of the float64 arithmetic, output for output.
TEST(Resample, IntegerIndicesEqualFloatIndices) {
    std::vector<double> x(301);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i)) + 0.25;
    for (std::uint64_t up = 1; up <= 12; ++up) {
        for (std::uint64_t down = 1; down <= 12; ++down) {
            const ResampleFilter f = *make_resample_filter(up, down);
            // Equal factors reduce to 1/1 and have no taps to run.
            if (f.taps.empty()) continue;
            // At 1/12 the 241 taps span 241 samples, so 301 leaves outputs with the full filter
            // inside the row, while the short rows cut it off at both ends.
            for (std::size_t n : {1, 2, 5, 17, 301}) {
                const std::span<const double> row(x.data(), n);
                std::vector<double> fast(resampled_length(n, f.up, f.down)), slow(fast.size());
                resample_row(row, f.taps, f.up, f.down, fast);
                detail::resample_row_by_float_indices(row, f.taps, f.up, f.down, slow);
                ASSERT_EQ(fast, slow) << up << "/" << down << " n " << n;
            }
        }
    }
}

}  // namespace
}  // namespace tessal
