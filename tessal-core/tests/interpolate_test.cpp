/*
 * Checks the electrode table and the channel repair built on it, from the bottom up: name lookup,
 * then the weight matrix that spherical_spline_matrix derives from source and target positions,
 * then interpolate_bad_channels, which overwrites the bad rows of a recording in place. Recordings
 * are stored channel by channel, so sample t of channel c sits at c * n + t. Failures are compared
 * by their full message text, so rewording a message breaks these tests. Results that must not
 * depend on the route taken are compared bit for bit, the others within a tolerance.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "interpolate.hpp"

namespace tessal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The lookup result is dereferenced unchecked, so pass only names the table holds; unknown names
// are tested through standard_1020_position itself.
Position at(std::string_view name) { return *standard_1020_position(name); }

// Order and repeats are kept, so entry i of the list becomes channel i of the recording or row or
// column i of the weights.
std::vector<Position> montage(std::initializer_list<std::string_view> names) {
    std::vector<Position> out;
    for (std::string_view name : names) out.push_back(at(name));
    return out;
}

template <class E>
std::string message(const E& result) {
    return result.error().message();
}

// Comparing the representation lets a NaN equal the same NaN and tells 0.0 from -0.0, neither of
// which == does.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(Standard1020, TableIsSortedAndWellFormed) {
    const auto table = standard_1020_table();
    // An assertion rather than an expectation, because front() and back() below need a table that
    // is not empty.
    ASSERT_EQ(table.size(), 94u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_GE(table[i].name.size(), 2u);
        EXPECT_LE(table[i].name.size(), 4u);
        if (i > 0) {
            // Strictly less also rules out duplicates. Byte order puts digits before capitals and
            // capitals before small letters, so C1 comes before CP1 and CP1 before Cz.
            EXPECT_LT(table[i - 1].name, table[i].name) << "byte order at " << table[i].name;
        }
    }
    EXPECT_EQ(table.front().name, "A1");
    EXPECT_EQ(table.back().name, "TP9");
}

TEST(Standard1020, LookupFoldsAsciiCaseOnly) {
    const Position cz{0.0004009, -0.009167, 0.100244};
    for (std::string_view name : {"Cz", "cz", "CZ", "cZ"}) EXPECT_EQ(standard_1020_position(name), cz) << name;
    EXPECT_EQ(at("FPZ"), at("Fpz"));
    EXPECT_EQ(at("po10"), at("PO10"));
    // Nothing is trimmed or matched by prefix, and bytes outside ASCII never fold to a letter. The
    // last entry needs its explicit length of 3, or the view would end at the NUL and become the
    // valid name Cz.
    const std::initializer_list<std::string_view> unknown = {
        "Cz ", " Cz", "", "C", "Czz", "C\xC5\xBA", std::string_view("Cz\0", 3)};
    for (std::string_view name : unknown) {
        EXPECT_FALSE(standard_1020_position(name).has_value()) << name;
    }
}

TEST(Standard1020, SharedCoordinates) {
    // T3, T4, T5 and T6 are the older names of T7, T8, P7 and P8, so a montage that lists both
    // names of a pair holds the same position twice.
    EXPECT_EQ(at("T3"), at("T7"));
    EXPECT_EQ(at("T4"), at("T8"));
    EXPECT_EQ(at("T5"), at("P7"));
    EXPECT_EQ(at("T6"), at("P8"));
    EXPECT_EQ(at("Iz"), (Position{4.499999999999999e-06, -0.118565, -0.023077999999999998}));
}

// The matrix has one row per target and one column per source; 6 by 10 makes a transposed result
// visible. Rows that sum to one carry a signal common to all sources over unchanged.
TEST(SphericalSpline, RowsSumToOne) {
    const auto sources = montage({"Fp1", "F3", "C3", "P3", "O1", "Cz", "Fz", "Pz", "F8", "T8"});
    const auto targets = montage({"C4", "P4", "O2", "F4", "Fp2", "Iz"});
    const auto w = spherical_spline_matrix(sources, targets);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->rows(), 6);
    ASSERT_EQ(w->cols(), 10);
    for (Eigen::Index i = 0; i < w->rows(); ++i) EXPECT_NEAR(w->row(i).sum(), 1.0, 1e-12) << i;
}

// With one column and a row sum of one, the only weight must be 1 however far the target is from
// the source.
TEST(SphericalSpline, SingleSourceHasWeightOne) {
    const auto w = spherical_spline_matrix(montage({"Cz"}), montage({"O1", "Fp2", "T7"}));
    ASSERT_TRUE(w.has_value());
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_NEAR((*w)(i, 0), 1.0, 1e-12);
}

TEST(SphericalSpline, OnlyDirectionsMatter) {
    const auto sources = montage({"F3", "C3", "P3", "Cz", "F4", "C4", "P4"});
    const auto targets = montage({"Fz", "Pz", "T8"});
    const auto w = spherical_spline_matrix(sources, targets);
    auto scaled_sources = sources;
    scaled_sources[2] = {sources[2][0] * 2.0, sources[2][1] * 2.0, sources[2][2] * 2.0};
    auto scaled_targets = targets;
    scaled_targets[1] = {targets[1][0] * 0.5, targets[1][1] * 0.5, targets[1][2] * 0.5};
    const auto scaled = spherical_spline_matrix(scaled_sources, scaled_targets);
    ASSERT_TRUE(w.has_value() && scaled.has_value());
    // Powers of two scale exactly, so the projections and with them all weights keep their bits.
    for (Eigen::Index i = 0; i < w->size(); ++i) EXPECT_TRUE(same_bits(w->data()[i], scaled->data()[i])) << i;

    // 3.7 is not a power of two, so the scaled coordinates round and the weights may differ in
    // their last bits; hence a tolerance here. Source 2 is still doubled from the step above.
    scaled_sources[4] = {sources[4][0] * 3.7, sources[4][1] * 3.7, sources[4][2] * 3.7};
    const auto other = spherical_spline_matrix(scaled_sources, targets);
    ASSERT_TRUE(other.has_value());
    EXPECT_LT((*other - *w).cwiseAbs().maxCoeff(), 1e-12);
}

// The origin has no direction, and dividing it by its zero length would give NaN. It is used both
// as a source and as a target, and the rows must still sum to one.
TEST(SphericalSpline, PositionAtTheOriginStaysFinite) {
    auto sources = montage({"F3", "C3", "P3", "Cz"});
    sources.push_back({0.0, 0.0, 0.0});
    const auto w = spherical_spline_matrix(sources, std::vector<Position>{{0.0, 0.0, 0.0}, at("Pz")});
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->allFinite());
    for (Eigen::Index i = 0; i < 2; ++i) EXPECT_NEAR(w->row(i).sum(), 1.0, 1e-12);
}

TEST(SphericalSpline, Failures) {
    const auto some = montage({"Cz", "Pz"});
    const std::string empty = "Invalid parameter: interpolation needs at least one source and one target position";
    EXPECT_EQ(message(spherical_spline_matrix({}, some)), empty);
    EXPECT_EQ(message(spherical_spline_matrix(some, {})), empty);
    // One bad coordinate is enough to fail. In a source it spoils the matrix that is to be
    // inverted.
    for (double bad : {kNaN, kInf, -kInf}) {
        auto sources = montage({"F3", "C3", "P3"});
        sources[1][2] = bad;
        EXPECT_EQ(message(spherical_spline_matrix(sources, some)),
                  "Invalid parameter: interpolation pinv failed: the matrix has NaN or infinite entries");
        // The sources are finite here, so the message has to name the targets instead.
        auto targets = some;
        targets[1][0] = bad;
        EXPECT_EQ(message(spherical_spline_matrix(montage({"F3", "C3", "P3"}), targets)),
                  "Invalid parameter: interpolation pinv failed: target positions are NaN or infinite");
    }
}

// The index list is neither sorted nor free of repeats: 2, 0, 2 must give Fz, Cz, Fz, three
// entries and not two.
TEST(GatherPositions, KeepsTheListOrder) {
    const std::vector<std::size_t> index = {2, 0, 2};
    const auto positions = montage({"Cz", "Pz", "Fz"});
    const auto gathered = gather_positions(positions, index);
    ASSERT_EQ(gathered.size(), 3u);
    EXPECT_EQ(gathered[0], positions[2]);
    EXPECT_EQ(gathered[1], positions[0]);
}

// Channel c at sample t: a smooth function of the position plus a per-channel offset.
std::vector<double> recording(const std::vector<Position>& positions, std::size_t n_samples) {
    std::vector<double> x;
    for (std::size_t c = 0; c < positions.size(); ++c) {
        for (std::size_t t = 0; t < n_samples; ++t) {
            // Only the first coordinate enters, so a NaN that a later test puts into a second
            // coordinate leaves the samples finite.
            const double smooth = std::sin(0.1 * static_cast<double>(t) + 40.0 * positions[c][0]);
            x.push_back(smooth + 0.01 * static_cast<double>(c));
        }
    }
    return x;
}

// Each call breaks one or more rules, and the message shows which check comes first: the channel
// count, divisibility of the data length, the number of positions, and only then the bad list.
TEST(InterpolateBadChannels, ChecksComeInOrder) {
    const auto positions = montage({"Cz", "Pz", "Fz"});
    std::vector<double> x = recording(positions, 4);
    const std::vector<std::size_t> none;
    // Both 9 and 7 are out of range for 3 channels; the message must name 9, the first in list
    // order, not the smallest.
    const std::vector<std::size_t> out_of_range = {1, 9, 7};
    const std::vector<std::size_t> all = {2, 0, 1};
    const std::span<const Position> two(positions.data(), 2);
    EXPECT_EQ(message(interpolate_bad_channels(x, 0, positions, none)), "Number of channels must be positive, got 0");
    // Empty data succeeds before the bad list is looked at, but the next call shows that the
    // number of positions is still checked.
    EXPECT_TRUE(interpolate_bad_channels(std::span<double>(), 3, positions, out_of_range).has_value());
    EXPECT_EQ(message(interpolate_bad_channels(std::span<double>(), 3, two, none)),
              "Invalid parameter: positions length 2 does not match n_channels 3");
    // 11 samples do not divide by 3 and 2 positions do not match 3 channels; the data length is
    // reported.
    EXPECT_EQ(message(interpolate_bad_channels(std::span<double>(x).first(11), 3, two, none)),
              "Invalid input dimensions: data length 11 is not divisible by 3 channels");
    EXPECT_EQ(message(interpolate_bad_channels(x, 3, two, none)),
              "Invalid parameter: positions length 2 does not match n_channels 3");
    EXPECT_TRUE(interpolate_bad_channels(x, 3, positions, none).has_value());
    EXPECT_EQ(message(interpolate_bad_channels(x, 3, positions, out_of_range)),
              "Invalid parameter: bad channel index 9 out of range for 3 channels");
    EXPECT_EQ(message(interpolate_bad_channels(x, 3, positions, all)),
              "Invalid parameter: cannot interpolate: no good channels remain");
    // None of the calls above, failed or successful, may have changed a sample.
    EXPECT_EQ(x, recording(positions, 4));
}

TEST(InterpolateBadChannels, FailureLeavesTheSamplesUnchanged) {
    auto positions = montage({"Cz", "Pz", "Fz", "C3"});
    positions[3][1] = kNaN;
    std::vector<double> x = recording(positions, 5);
    const std::vector<double> before = x;
    // Channel 3, whose position is NaN, is a good channel in this call and so acts as a source; in
    // the next call it is the target. Both failures arise after the argument checks have passed,
    // so the weights must be known before the first sample is written.
    const std::vector<std::size_t> bad = {1};
    EXPECT_EQ(message(interpolate_bad_channels(x, 4, positions, bad)),
              "Invalid parameter: interpolation pinv failed: the matrix has NaN or infinite entries");
    const std::vector<std::size_t> nan_target = {3};
    EXPECT_EQ(message(interpolate_bad_channels(x, 4, positions, nan_target)),
              "Invalid parameter: interpolation pinv failed: target positions are NaN or infinite");
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same_bits(x[i], before[i])) << i;
}

TEST(InterpolateBadChannels, RebuildsOnlyTheBadRows) {
    const auto positions = montage({"Fp1", "Fp2", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2", "Cz", "Pz"});
    const std::size_t n = 50;
    const std::vector<double> input = recording(positions, n);
    auto run = [&](std::vector<std::size_t> bad) {
        std::vector<double> x = input;
        for (std::size_t b : bad) x[b * n + 3] = kNaN;  // what a bad row held does not matter
        EXPECT_TRUE(interpolate_bad_channels(x, positions.size(), positions, bad).has_value());
        return x;
    };
    // The order of the bad list and a repeated index must not change a single bit of the result.
    const auto once = run({7, 2});
    const auto repeated = run({2, 7, 2});
    for (std::size_t i = 0; i < once.size(); ++i) EXPECT_TRUE(same_bits(once[i], repeated[i])) << i;
    for (std::size_t c = 0; c < positions.size(); ++c) {
        for (std::size_t t = 0; t < n; ++t) {
            const std::size_t i = c * n + t;
            if (c == 2 || c == 7) {
                EXPECT_TRUE(std::isfinite(once[i]));
                // The NaN went only into the copy, so input still holds the original finite value,
                // and an interpolated one must differ from it.
                EXPECT_NE(once[i], input[i]);
            } else {
                EXPECT_TRUE(same_bits(once[i], input[i]));
            }
        }
    }
}

TEST(InterpolateBadChannels, BadRowsAreTheOrderedProductOfTheWeightsAndTheGoodRows) {
    // Nine good rows (two passes of four and one more) and a length that ends inside a block.
    const auto positions = montage({"Fp1", "F8", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2", "T7"});
    const std::size_t n = 301;
    std::vector<double> x = recording(positions, n);
    const std::vector<double> input = x;
    // The repeated 8 gives the weight matrix three rows, the first and last of them alike, so row
    // l always belongs to bad[l].
    const std::vector<std::size_t> bad = {8, 1, 8};
    // The channels not in bad, in ascending order; column j of the weights belongs to good[j].
    const std::vector<std::size_t> good = {0, 2, 3, 4, 5, 6, 7, 9, 10};
    const auto w = spherical_spline_matrix(gather_positions(positions, good), gather_positions(positions, bad));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(interpolate_bad_channels(x, positions.size(), positions, bad).has_value());
    for (std::size_t l = 0; l < bad.size(); ++l) {
        for (std::size_t t = 0; t < n; ++t) {
            double sum = 0.0;
            for (std::size_t j = 0; j < good.size(); ++j) {
                // Floating-point sums depend on their order, so the product must add the good rows
                // in ascending order starting from 0.0. Another grouping, or a fused multiply-add
                // on one side only, could change the last bits.
                sum = sum + (*w)(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j)) * input[good[j] * n + t];
            }
            ASSERT_TRUE(same_bits(x[bad[l] * n + t], sum)) << "row " << bad[l] << " sample " << t;
        }
    }
}

TEST(InterpolateBadChannels, CommonSignalIsReproduced) {
    const auto positions = montage({"Fp1", "F7", "T7", "P7", "O1", "Cz", "O2", "P8", "T8", "F8"});
    const std::size_t n = 20;
    std::vector<double> x;
    for (std::size_t c = 0; c < positions.size(); ++c) {
        for (std::size_t t = 0; t < n; ++t) {
            // Row 4 starts as zeros, so a call that did nothing would fail.
            x.push_back(c == 4 ? 0.0 : 5.0 + std::cos(0.3 * static_cast<double>(t)));
        }
    }
    const std::vector<std::size_t> bad = {4};
    ASSERT_TRUE(interpolate_bad_channels(x, positions.size(), positions, bad).has_value());
    for (std::size_t t = 0; t < n; ++t) {
        // The samples reach 6, so a row sum that is off by 1e-12 moves a value by up to 6e-12,
        // which still fits the tolerance.
        EXPECT_NEAR(x[4 * n + t], 5.0 + std::cos(0.3 * static_cast<double>(t)), 1e-11);
    }
}

}  // namespace
}  // namespace tessal
