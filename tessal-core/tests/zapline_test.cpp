/*
 * Checks line-noise removal from its building blocks up to whole dss_line calls, using hand-worked
 * values, exact error texts and slow reference versions written straight from the formulas. The
 * helpers below build small matrices and copy out single columns, so that a result can be compared
 * with the eigenvector library or with a literal. Smoothing and weights are compared bit for bit,
 * so their reference functions must keep their order of floating-point operations: a rearranged
 * sum would be equal on paper and still fail. Where rounding may differ, the tests use a
 * tolerance, and where an eigenvector's sign is free, they compare absolute values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "zapline.hpp"

namespace tessal {
namespace {

// Values are given in reading order and written through m(i, j), so the literals do not depend on
// how Matrix stores them: {3, 0, 4, 0} as 2 by 2 has first column 3, 4.
Matrix from_rows(std::size_t rows, std::size_t cols, const std::vector<double>& row_major) {
    Matrix m(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) m(i, j) = row_major[i * cols + j];
    }
    return m;
}

// The eigenvalues of such a matrix are its entries and its eigenvectors are the coordinate axes,
// so expected results can be read off the input.
Matrix diagonal(const std::vector<double>& d) {
    Matrix m = Matrix::zeros(d.size(), d.size());
    for (std::size_t i = 0; i < d.size(); ++i) m(i, i) = d[i];
    return m;
}

// The fixed seed repeats the same samples on every run. Another standard library may turn the same
// seed into other normal values, so tests compute their expectations from the matrix instead of
// storing numbers.
Matrix noise(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    Matrix m(rows, cols);
    for (double& v : m.values) v = normal(gen);
    return m;
}

// Column j of the library's own eigenvectors of a.
std::vector<double> library_vector(const Matrix& a, Eigen::Index j) {
    // A view without a copy. It uses a.rows for both sizes, so `a` must be square; being
    // symmetric, it reads the same in row or column order.
    const Eigen::Map<const Eigen::MatrixXd> map(a.values.data(), static_cast<Eigen::Index>(a.rows),
                                                static_cast<Eigen::Index>(a.rows));
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(map);
    const Eigen::VectorXd v = solver.eigenvectors().col(j);
    return {v.data(), v.data() + v.size()};
}

std::vector<double> column(const Matrix& m, std::size_t j) {
    const auto c = m.column(j);
    return {c.begin(), c.end()};
}

// With no positive eigenvalue there is nothing to form a ratio against, so the tolerance drops
// none of the three pairs.
TEST(ZaplineEigen, ZeroMatrixKeepsEveryPairInTheLibrarysOrder) {
    const Matrix zero = Matrix::zeros(3, 3);
    const KeptEigenpairs pairs = sorted_symmetric_eigen(zero, 1e-9);
    EXPECT_EQ(pairs.values, (std::vector<double>{0.0, 0.0, 0.0}));
    for (Eigen::Index j = 0; j < 3; ++j) {
        EXPECT_EQ(column(pairs.vectors, static_cast<std::size_t>(j)), library_vector(zero, j));
    }
}

// The ratios to the largest value are 2e-9 / 2 = 1e-9, equal to the tolerance and dropped, and
// 3e-9 / 2 = 1.5e-9, kept. The second kept vector therefore points along axis 2, not axis 1.
TEST(ZaplineEigen, RatioAtTheToleranceIsDropped) {
    const KeptEigenpairs pairs = sorted_symmetric_eigen(diagonal({2.0, 2e-9, 3e-9}), 1e-9);
    EXPECT_EQ(pairs.values, (std::vector<double>{2.0, 3e-9}));
    ASSERT_EQ(pairs.vectors.cols, 2u);
    EXPECT_EQ(std::fabs(pairs.vectors(0, 0)), 1.0);
    EXPECT_EQ(std::fabs(pairs.vectors(2, 1)), 1.0);
}

// The descending sort has to be stable. Simply reversing the library's ascending list would swap
// the two vectors of value 3.
TEST(ZaplineEigen, EqualEigenvaluesKeepTheLibrarysOrder) {
    const Matrix a = diagonal({1.0, 3.0, 3.0, 0.5});
    const KeptEigenpairs pairs = sorted_symmetric_eigen(a, 1e-9);
    EXPECT_EQ(pairs.values, (std::vector<double>{3.0, 3.0, 1.0, 0.5}));
    // The library lists eigenvalues ascending: its last two columns are the two of value 3, in its order.
    EXPECT_EQ(column(pairs.vectors, 0), library_vector(a, 2));
    EXPECT_EQ(column(pairs.vectors, 1), library_vector(a, 3));
    EXPECT_EQ(std::fabs(pairs.vectors(0, 2)), 1.0);
    EXPECT_EQ(std::fabs(pairs.vectors(3, 3)), 1.0);
}

// The largest value is -0.5, so the relative cut does not apply, and the pairs are only put in
// descending order.
TEST(ZaplineEigen, NoPositiveEigenvalueKeepsAll) {
    EXPECT_EQ(sorted_symmetric_eigen(diagonal({-1.0, -2.0, -0.5}), 1e-9).values,
              (std::vector<double>{-0.5, -1.0, -2.0}));
    // Non-finite entries: the decomposition still returns, with one pair per row.
    const double nan = std::nan("");
    const KeptEigenpairs broken = sorted_symmetric_eigen(from_rows(2, 2, {nan, 1.0, 1.0, 2.0}), 1e-9);
    EXPECT_EQ(broken.vectors.rows, 2u);
    EXPECT_EQ(broken.values.size(), broken.vectors.cols);
}

// A baseline without power gives nothing to scale components by, so an error is returned instead
// of a matrix.
TEST(ZaplineComponents, RankZeroBaseline) {
    auto d = dss_from_covariances(Matrix::zeros(3, 3), diagonal({1.0, 2.0, 3.0}));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Invalid parameter: ZapLine: baseline covariance is rank zero");
}

// With an identity baseline the ratios are the biased entries 0.1, 5 and 1, which puts channel 1
// first, then 2, then 0. Each component is then a single channel, up to sign.
TEST(ZaplineComponents, StrongestLineRatioFirst) {
    auto d = dss_from_covariances(diagonal({1.0, 1.0, 1.0}), diagonal({0.1, 5.0, 1.0}));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->cols, 3u);
    const std::size_t expected_channel[] = {1, 2, 0};
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(std::fabs((*d)(c, j)), c == expected_channel[j] ? 1.0 : 0.0, 1e-15) << j << " " << c;
        }
    }
}

// Every ratio is zero here, yet both components must remain: the ratio orders components and does
// not discard them.
TEST(ZaplineComponents, ZeroBiasedCovarianceKeepsEveryComponent) {
    const Matrix c0 = from_rows(2, 2, {4.0, 1.0, 1.0, 3.0});
    auto d = dss_from_covariances(c0, Matrix::zeros(2, 2));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->cols, 2u);
    // Unit baseline power, and uncorrelated at baseline.
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 2; ++j) {
            // Entry (i, j) of the product of the transposed components, the baseline covariance
            // and the components, which has to be the identity.
            double e = 0.0;
            for (std::size_t a = 0; a < 2; ++a) {
                for (std::size_t b = 0; b < 2; ++b) e += (*d)(a, i) * c0(a, b) * (*d)(b, j);
            }
            EXPECT_NEAR(e, i == j ? 1.0 : 0.0, 1e-14);
        }
    }
}

// The scale comes from the baseline alone: 1 / sqrt(6.25) = 0.4. The biased value 123 has no
// effect on it.
TEST(ZaplineComponents, OneChannel) {
    auto d = dss_from_covariances(diagonal({6.25}), diagonal({123.0}));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->cols, 1u);
    EXPECT_NEAR(std::fabs((*d)(0, 0)), 0.4, 1e-16);
}

// The mean square of 3 and 4 is (9 + 16) / 2 = 12.5. The expectation is written with pow because a
// division by sqrt could differ in the last bit. A column of zeros stays zero instead of becoming
// 0 / 0.
TEST(ZaplineColumns, NormalizeAndDemean) {
    const Matrix a = from_rows(2, 2, {3.0, 0.0, 4.0, 0.0});
    const Matrix n = normalize_columns_rms(a);
    EXPECT_EQ(n(0, 0), 3.0 * std::pow(12.5, -0.5));
    EXPECT_EQ(n(1, 0), 4.0 * std::pow(12.5, -0.5));
    EXPECT_EQ(n(0, 1), 0.0);
    EXPECT_EQ(n(1, 1), 0.0);
    // The mean is 3, which leaves -2, -1 and 3. A matrix without rows has no mean and comes back
    // empty.
    const Matrix d = demean_columns(from_rows(3, 1, {1.0, 2.0, 6.0}));
    EXPECT_EQ(column(d, 0), (std::vector<double>{-2.0, -1.0, 3.0}));
    EXPECT_EQ(demean_columns(Matrix(0, 2)).values.size(), 0u);
}

// The projected-out column is a raw copy of channel 1, mean included, so the result is known in
// closed form.
TEST(ZaplineProject, OwnColumnLeavesOneNth) {
    const std::size_t n = 200;
    const Matrix r = noise(n, 3, 5);
    Matrix p(n, 1);
    for (std::size_t t = 0; t < n; ++t) p(t, 0) = r(t, 1);
    const Matrix out = zapline_project(r, p);
    const Matrix xd = demean_columns(r);
    // Channel 1 keeps 1/n of itself; the others lose (n - 1)/n of their least-squares fit on it.
    double pp = 0.0;
    for (std::size_t t = 0; t < n; ++t) pp += xd(t, 1) * xd(t, 1);
    for (std::size_t c = 0; c < 3; ++c) {
        double xp = 0.0;
        for (std::size_t t = 0; t < n; ++t) xp += xd(t, c) * xd(t, 1);
        // The first factor is the least-squares slope on channel 1, and the second is 199 / 200 =
        // 0.995. For channel 1 itself the slope is 1, which leaves 0.005 of it.
        const double coefficient = xp / pp * (static_cast<double>(n - 1) / static_cast<double>(n));
        for (std::size_t t = 0; t < n; ++t) {
            EXPECT_NEAR(out(t, c), xd(t, c) - coefficient * xd(t, 1), 1e-12) << c << " " << t;
        }
    }
    for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(out(t, 1), xd(t, 1) / static_cast<double>(n), 1e-14);
}

// The moving average as the sum is written: taps d x 1/T then (T - d)/T, from 0.0 in increasing m.
Matrix smooth_by_definition(const Matrix& x, double period) {
    // The cast truncates: a period of 4.3 gives d = 4 and the taps 1, 1, 1, 1, 0.3 before scaling.
    // A whole period keeps its last tap, with value 0.
    const auto d = static_cast<std::size_t>(period);
    std::vector<double> taps(d + 1, 1.0);
    taps[d] = period - static_cast<double>(d);
    // Added up tap by tap instead of using `period`, since the rounded sum may differ from it in
    // the last bits.
    double sum = 0.0;
    for (double k : taps) sum += k;
    for (double& k : taps) k = k / sum;
    Matrix s(x.rows, x.cols);
    for (std::size_t c = 0; c < x.cols; ++c) {
        for (std::size_t t = 0; t < x.rows; ++t) {
            double acc = 0.0;
            // Samples before the start of the record count as zero and the taps are not rescaled,
            // so row 0 is just taps[0] times the first sample.
            for (std::size_t m = 0; m <= std::min(t, d); ++m) acc += taps[m] * x(t - m, c);
            s(t, c) = acc;
        }
    }
    return s;
}

TEST(ZaplineSmoothing, EqualsTheWrittenSumBitForBit) {
    // Whole and fractional periods, periods longer than the record, and records longer than one
    // chunk of the row loop.
    for (auto [n, period] : {std::pair<std::size_t, double>{50, 5.0},
                             {50, 4.3},
                             {9000, 10.0},
                             {9000, 3.7},
                             {20, 33.5},
                             {20, 40.0},
                             {1, 2.5}}) {
        // The seed is the length, so cases of equal length smooth the same data with different
        // periods.
        const Matrix x = noise(n, 3, static_cast<unsigned>(n));
        EXPECT_EQ(smooth_line_period(x, period).values, smooth_by_definition(x, period).values) << n << " " << period;
    }
    // srate 250, fline 50: five taps of 0.2 and a sixth of 0.
    const Matrix impulse = from_rows(8, 1, {1, 0, 0, 0, 0, 0, 0, 0});
    // A single 1 at the start makes the output spell out the taps.
    EXPECT_EQ(column(smooth_line_period(impulse, 250.0 / 50.0), 0),
              (std::vector<double>{0.2, 0.2, 0.2, 0.2, 0.2, 0, 0, 0}));
}

// The weights as written: every term over every bin.
std::vector<double> weights_by_definition(std::size_t m, double srate, double fline, std::uint64_t harmonics) {
    // Width of each Gaussian in the same unit as the bin frequencies; changing a digit breaks the
    // bitwise comparison.
    const double sigma = 0.4204225284540523;
    const double q = srate / static_cast<double>(m);
    const std::size_t half = (m + 1) / 2;
    std::vector<double> w(m, 0.0), g(m);
    for (std::uint64_t h = 1; h <= harmonics; ++h) {
        const double c = static_cast<double>(h) * fline;
        for (const double sign : {1.0, -1.0}) {
            double peak = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                // Bins from `half` on stand for negative frequencies: m = 5 gives 0, 1, 2, -2, -1
                // and m = 4 gives 0, 1, -2, -1. The casts to signed come first, as an unsigned
                // difference would wrap.
                const double f =
                    static_cast<double>(static_cast<std::int64_t>(k) - (k >= half ? static_cast<std::int64_t>(m) : 0)) *
                    q;
                const double z = (sign > 0 ? f + c : f - c) / sigma;
                g[k] = std::exp((z * z) * -0.5);
                peak = std::max(peak, g[k]);
            }
            // Dividing by the peak gives the nearest bin weight 1 even when no bin lies on the
            // line. If every value underflows, the term is skipped, avoiding 0 / 0: with m = 1 and
            // a 50 Hz line, z is about 119 and exp(-7072) is 0.
            if (peak > 0.0) {
                for (std::size_t k = 0; k < m; ++k) w[k] = w[k] + g[k] / peak;
            }
        }
    }
    return w;
}

TEST(ZaplineWeights, OnlyNearbyBinsComputedSameBits) {
    struct Case {
        std::size_t m;
        double srate, fline;
    };
    // Bins narrower and wider than the Gaussians, one to three bins, lines near Nyquist and many harmonics.
    for (const Case& c :
         {Case{2500, 250.0, 50.0}, Case{2501, 250.0, 50.0}, Case{5000, 500.0, 60.0}, Case{1, 250.0, 50.0},
          Case{2, 250.0, 50.0}, Case{3, 250.0, 50.0}, Case{7, 1000.0, 0.7}, Case{64, 250.0, 124.99},
          Case{1000, 250.0, 0.3}, Case{300, 1e6, 1234.5}, Case{4000, 10.0, 0.01}}) {
        // Counts the multiples of the line up to half the sampling rate: 125 / 50 = 2.5 gives 2.
        const auto harmonics = static_cast<std::uint64_t>(std::floor(0.5 * c.srate / c.fline));
        EXPECT_EQ(line_bias_weights(c.m, c.srate, c.fline, harmonics),
                  weights_by_definition(c.m, c.srate, c.fline, harmonics))
            << c.m << " " << c.srate << " " << c.fline;
    }
}

TEST(ZaplineLine, HarmonicCountBoundedByTheRecord) {
    // 12 x 2500 samples at 250 Hz: H is about 1.25e11 without the bound.
    const Matrix x = noise(2500, 12, 3);
    auto cleaned = dss_line(x.values, 12, 4, 2500, 250.0, 1e-9);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().message(),
              "Invalid parameter: ZapLine harmonic count 124999999999 must be <= n_samples 2500");
    // A saturated count fails the same way.
    EXPECT_FALSE(dss_line(x.values, 12, 4, 2500, 250.0, 1e-300));
    // H = n still runs: one channel, blocks of one sample, a period of about twice the record.
    const Matrix one = noise(100, 1, 4);
    // 125 / 1.25 = 100 harmonics for 100 samples, so the bound is inclusive; the period is 250 /
    // 1.25 = 200 samples.
    auto longest = dss_line(one.values, 1, 4, 0, 250.0, 1.25);
    ASSERT_TRUE(longest) << longest.error().message();
    EXPECT_EQ(longest->size(), 100u);
    EXPECT_FALSE(dss_line(one.values, 1, 4, 0, 250.0, 1.2));  // H = 104
}

TEST(ZaplineLine, OwnedSamplesGiveTheSameBits) {
    const Matrix x = noise(3000, 5, 6);
    auto from_span = dss_line(x.values, 5, 4, 1000, 250.0, 50.0);
    ASSERT_TRUE(from_span);
    Buffer owned = x.values;
    // The rvalue selects the entry that takes over the buffer, which must agree exactly with the
    // one reading a span.
    auto from_owned = dss_line(std::move(owned), 5, 4, 1000, 250.0, 50.0);
    ASSERT_TRUE(from_owned);
    EXPECT_EQ(*from_span, *from_owned);
    // A failed check leaves the samples with their owner.
    Buffer kept = x.values;
    // A line at exactly half the sampling rate is refused.
    EXPECT_FALSE(dss_line(std::move(kept), 5, 4, 1000, 250.0, 125.0));
    EXPECT_EQ(kept, x.values);  // NOLINT(bugprone-use-after-move): a refused call moves nothing
}

TEST(ZaplineLine, NonFiniteSamplesAreRefusedByBothEntries) {
    // Eight channels: the scan runs on the pool; the bad sample sits in the last one.
    Matrix x = noise(3000, 8, 7);
    const std::string non_finite = "Invalid parameter: ZapLine: input contains NaN or infinite values";
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        x.values.back() = bad;
        EXPECT_EQ(dss_line(x.values, 8, 4, 1000, 250.0, 50.0).error().message(), non_finite);
        Buffer kept = x.values;
        EXPECT_EQ(dss_line(std::move(kept), 8, 4, 1000, 250.0, 50.0).error().message(), non_finite);
        ASSERT_EQ(kept.size(), x.values.size());  // NOLINT(bugprone-use-after-move): a refused call moves nothing
        // NaN never equals itself, so comparing whole buffers would fail even when untouched; the
        // size and the last sample are checked instead.
        EXPECT_TRUE(std::isnan(kept.back()) || std::isinf(kept.back()));
    }
    // Finite, so it passes the scan, but its square exceeds the range of a double, which gets its
    // own message.
    x.values.back() = 1e308;
    EXPECT_EQ(dss_line(x.values, 8, 4, 1000, 250.0, 50.0).error().message(),
              "Invalid parameter: ZapLine: input values are too large (their covariances overflow)");
}

}  // namespace
}  // namespace tessal
