/*
 * Tests a RANSAC search for bad channels, in which random subsets of channels act as predictors
 * and a channel with low correlation is flagged. The helpers for rounding, drawing subsets and
 * finding medians are pinned on their own first, with fixed seeds and exact draws, since another
 * draw sequence would change which channels act as predictors. The search then runs on standard
 * electrode positions and on data stored channel after channel: through its ordered input checks,
 * its early exits, and a synthetic field in which one channel is known to be unrelated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "bad_channels.hpp"

namespace tessal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The order matters: positions(n) takes the first n names, so tests with 8, 15, 16 and 24 channels
// share their leading electrodes. n may not exceed the 24 names, and each name must be known to
// standard_1020_position, whose result is read without a check.
const char* const kNames[] = {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T7", "C3",  "Cz",  "C4",  "T8",
                              "P7",  "P3",  "Pz", "P4", "P8", "O1", "Oz", "O2", "FC1", "FC2", "CP1", "CP2"};

std::vector<Position> positions(std::size_t n) {
    std::vector<Position> out;
    for (std::size_t c = 0; c < n; ++c) out.push_back(*standard_1020_position(kNames[c]));
    return out;
}

// Ties go to the even neighbour: 0.25 * 18 = 4.5 gives 4 and 0.25 * 22 = 5.5 gives 6, while the
// next double above 2.5 already gives 3. Negative values and NaN count as 0, and 1e30 saturates at
// the largest count.
TEST(RoundHalfEven, Counts) {
    struct Case {
        double v;
        std::uint64_t count;
    };
    const Case cases[] = {{0.25 * 16, 4},
                          {0.25 * 17, 4},
                          {0.25 * 18, 4},
                          {0.25 * 19, 5},
                          {0.25 * 22, 6},
                          {0.5, 0},
                          {1.5, 2},
                          {2.5, 2},
                          {2.5000000000000004, 3},
                          {-0.7, 0},
                          {-3.0, 0},
                          {kNaN, 0},
                          {1e30, std::numeric_limits<std::uint64_t>::max()}};
    for (const Case& c : cases) EXPECT_EQ(round_half_even_count(c.v), c.count) << c.v;
}

TEST(DrawChannelSubset, KnownDraws) {
    // The three draws share this generator, so their order matters: each continues where the one
    // before it stopped.
    SplitMix64 g(1337);
    EXPECT_EQ(draw_channel_subset(16, 4, g), (std::vector<std::size_t>{11, 12, 3, 7}));
    EXPECT_EQ(draw_channel_subset(16, 4, g), (std::vector<std::size_t>{3, 10, 6, 1}));
    EXPECT_EQ(draw_channel_subset(16, 4, g), (std::vector<std::size_t>{13, 3, 11, 1}));
    SplitMix64 h(1337);
    EXPECT_EQ(draw_channel_subset(64, 16, h),
              (std::vector<std::size_t>{45, 50, 12, 29, 15, 41, 23, 5, 56, 14, 49, 6, 26, 47, 11, 60}));
}

TEST(DrawChannelSubset, OneDrawPerIndex) {
    SplitMix64 g(99);
    SplitMix64 reference(99);
    const auto subset = draw_channel_subset(5, 9, g);  // more than there are: every channel once
    std::vector<std::size_t> sorted = subset;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // The draw returned 5 indices and must have used 5 generator steps, so the reference is moved
    // on by the same number. The two empty draws below use no step, which is why both generators
    // still agree at the end.
    for (int i = 0; i < 5; ++i) reference.next_u64();
    EXPECT_EQ(g.next_u64(), reference.next_u64());
    EXPECT_TRUE(draw_channel_subset(0, 3, g).empty());
    EXPECT_TRUE(draw_channel_subset(7, 0, g).empty());
    EXPECT_EQ(g.next_u64(), reference.next_u64());
}

TEST(MedianNetwork, PlacesTheMiddleValues) {
    std::uint64_t state = 11;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator of this kind repeat in short cycles, so only the upper 31
        // bits are used.
        return state >> 33;
    };
    for (std::size_t n = 1; n <= 70; ++n) {
        const auto network = median_network(n);
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<double> v(n);
            // Few distinct values, so that ties are common.
            for (double& x : v) x = static_cast<double>(next() % (trial % 2 == 0 ? 5 : 1000)) - 2.0;
            std::vector<double> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            // The comparators must run in the order given, each putting the smaller value at its
            // low index. Only the two middle places are checked afterwards, since a median needs
            // no full sort: for n = 6 they are 2 and 3, and for odd n they coincide.
            for (const Comparator& c : network) {
                ASSERT_LT(c.low, c.high);
                ASSERT_LT(c.high, n);
                if (v[c.high] < v[c.low]) std::swap(v[c.low], v[c.high]);
            }
            EXPECT_EQ(v[n / 2], sorted[n / 2]) << n;
            EXPECT_EQ(v[(n - 1) / 2], sorted[(n - 1) / 2]) << n;
        }
    }
    EXPECT_TRUE(median_network(0).empty());
    EXPECT_TRUE(median_network(1).empty());
}

std::string failure(std::span<const double> x, std::size_t n_channels, double srate, std::span<const Position> pos,
                    const RansacConfig& config = {}) {
    const auto result = find_bad_by_ransac(x, n_channels, srate, pos, config);
    return result ? "ok" : result.error().message();
}

// The early calls also break rules that are tested later, so the message tells which check comes
// first. The calls with a bad rate, for example, also pass 7 values for 16 channels and only 15
// positions.
TEST(FindBadByRansac, ChecksComeInOrder) {
    const auto pos16 = positions(16);
    std::vector<double> x(std::size_t{16} * 3000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * static_cast<double>(i * i % 977));
    const std::span<const Position> pos15(pos16.data(), 15);
    EXPECT_EQ(failure(x, 0, -1.0, pos16), "Number of channels must be positive, got 0");
    const std::pair<double, const char*> rates[] = {
        {0.0, "0"}, {-250.0, "-250"}, {kNaN, "NaN"}, {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& [rate, text] : rates) {
        EXPECT_EQ(failure(std::span<const double>(x).first(7), 16, rate, pos15),
                  std::string("Invalid sampling rate: ") + text + " (must be > 0)");
    }
    EXPECT_EQ(failure(std::span<const double>(x).first(17), 16, 250.0, pos15),
              "Invalid input dimensions: data length 17 is not divisible by 16 channels");
    EXPECT_EQ(failure(x, 16, 250.0, pos15), "Invalid parameter: positions length 15 does not match n_channels 16");

    // Positions are tested before the channel count: 8 channels with a NaN position fail.
    auto pos8 = positions(8);
    pos8[5][0] = kNaN;
    EXPECT_EQ(failure(std::span<const double>(x).first(std::size_t{8} * 100), 8, 250.0, pos8),
              "Invalid parameter: channel positions contain non-finite values (missing montage?)");
    // Makes this position finite again, so that only the infinity set next can cause the failure.
    pos8[5][0] = 0.0;
    pos8[6][2] = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(failure(std::span<const double>(x).first(std::size_t{8} * 100), 8, 250.0, pos8),
              "Invalid parameter: channel positions contain non-finite values (missing montage?)");

    RansacConfig config;
    const std::pair<double, const char*> props[] = {{-0.1, "-0.1"}, {1.5, "1.5"}, {kNaN, "NaN"}};
    for (const auto& [prop, text] : props) {
        config.sample_prop = prop;
        EXPECT_EQ(failure(x, 16, 250.0, pos16, config),
                  std::string("Invalid parameter: sample_prop must be in [0, 1], got ") + text);
    }
    config.sample_prop = 0.2;  // 3.2 predictors
    EXPECT_EQ(failure(x, 16, 250.0, pos16, config),
              "Invalid parameter: too few predictor channels: sample_prop 0.2 of 16 channels yields 3 (need > 3)");
    config.sample_prop = 1.0;
    EXPECT_EQ(failure(x, 16, 250.0, pos16, config),
              "Invalid parameter: too few channels (16) for 16 predictors (need >= 17)");
    // The correlation window lasts 5 seconds and its length is cut to whole samples: 0.1 Hz gives
    // 0.5 and 0.19999 Hz gives 0.99995, both cut to 0, while 0.2 Hz gives 1 and passes.
    EXPECT_EQ(failure(x, 16, 0.1, pos16), "Invalid parameter: correlation window rounds to zero samples");
    EXPECT_EQ(failure(x, 16, 0.19999, pos16), "Invalid parameter: correlation window rounds to zero samples");
    EXPECT_EQ(failure(x, 16, 0.2, pos16), "ok");
}

TEST(FindBadByRansac, EarlyResults) {
    const auto pos = positions(16);
    std::vector<double> x(std::size_t{16} * 1250, 1.0);
    // Fewer than 16 channels: skipped, whatever the data and the rate.
    auto skipped = find_bad_by_ransac(std::span<const double>(x).first(std::size_t{15} * 10), 15, 0.1,
                                      std::span<const Position>(pos.data(), 15), {});
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(skipped->bad.empty());
    EXPECT_TRUE(skipped->skipped_low_channel);
    // One window length or less: nothing to correlate, not skipped.
    for (std::size_t n : {0u, 1u, 1249u, 1250u}) {
        auto r = find_bad_by_ransac(std::span<const double>(x).first(16 * n), 16, 250.0, pos, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->bad.empty());
        EXPECT_FALSE(r->skipped_low_channel);
    }
    // Constant channels have no defined correlation, so none is flagged.
    x.assign(std::size_t{16} * 5000, 0.0);
    RansacConfig always_low;
    // A correlation is at most 1, so with this threshold a defined one would always count as low.
    // An empty list therefore shows that there was none.
    always_low.corr_thresh = 2.0;
    auto flat = find_bad_by_ransac(x, 16, 250.0, pos, always_low);
    ASSERT_TRUE(flat.has_value());
    EXPECT_TRUE(flat->bad.empty());
}

// 24 channels of a smooth field over the head, channel 9 replaced by unrelated noise and channel 3
// holding NaN from sample 1000 on.
std::vector<double> field_with_outliers(std::size_t n) {
    const auto pos = positions(24);
    std::vector<double> x(24 * n);
    for (std::size_t c = 0; c < 24; ++c) {
        for (std::size_t t = 0; t < n; ++t) {
            const double s = static_cast<double>(t) / 100.0;
            x[c * n + t] =
                std::sin(6.0 * s) + 30.0 * pos[c][0] * std::cos(11.0 * s) + 20.0 * pos[c][1] * std::sin(3.0 * s);
        }
    }
    std::uint64_t state = 7;
    for (std::size_t t = 0; t < n; ++t) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper 53 bits scaled by 2^-53 give a value in [0, 1), which is then shifted to
        // [-0.5, 0.5).
        x[9 * n + t] = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
    }
    for (std::size_t t = 1000; t < n; ++t) x[3 * n + t] = kNaN;
    return x;
}

TEST(FindBadByRansac, FlagsTheUnrelatedChannelAndSurvivesNaN) {
    const std::size_t n = 3000;
    const auto x = field_with_outliers(n);
    const auto r = find_bad_by_ransac(x, 24, 100.0, positions(24), {});
    ASSERT_TRUE(r.has_value());
    // Channel 3 has NaN in 4 of its 5 windows: those correlations are undefined and never low.
    EXPECT_EQ(r->bad, (std::vector<std::size_t>{9}));
    EXPECT_FALSE(r->skipped_low_channel);
}

// A comparison with NaN is false and no correlation lies below -1, so neither threshold can mark a
// channel, although the same data has channel 9 flagged under the default settings.
TEST(FindBadByRansac, NaNAndNegativeThresholdsFlagNothing) {
    const auto x = field_with_outliers(3000);
    for (double thresh : {kNaN, -2.0}) {
        RansacConfig config;
        config.corr_thresh = thresh;
        const auto r = find_bad_by_ransac(x, 24, 100.0, positions(24), config);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->bad.empty()) << thresh;
    }
}

}  // namespace
}  // namespace tessal
