/*
 * Checks a cleaner that cuts rows of samples into overlapping windows, shrinks their wavelet
 * packet coefficients above a data-dependent threshold and rebuilds the row. Helpers make seeded
 * rows and settings with a matching window, then pass one row through atar_row; other tests go
 * through atar_channels, or call the window, percentile, threshold, shrink and settings functions
 * directly. Expected errors are compared as whole messages, so both their wording and the order of
 * the checks are fixed here. Results that must follow one exact sequence of roundings are compared
 * with EXPECT_EQ, rebuilt signals with a tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "atar/mod.hpp"
#include "dsp/filters.hpp"

namespace tessal::atar {
namespace {

using wavelet::Wavelet;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same n, seed and sd give the same row again, which tests use to build two variants of one
// row or to compare against a fresh copy. std::normal_distribution may draw differently between
// standard libraries, so expected values must not be literals taken from one run.
std::vector<double> random_row(std::size_t n, unsigned seed, double sd = 20.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, sd);
    std::vector<double> x(n);
    for (double& v : x) v = normal(rng);
    return x;
}

// The step is half the window, rounded down: 128 gives 64, 5 gives 2, 0 gives 0. The window is
// fetched for the winsize given here, so a test that changes winsize afterwards must fetch again
// unless it wants a window of the wrong length.
AtarParams params_with(std::uint64_t winsize, std::size_t n_samples) {
    AtarParams p;
    p.winsize = winsize;
    p.step_size = winsize / 2;
    fetch_window(p, n_samples);
    return p;
}

std::vector<double> run_row(const std::vector<double>& x, const AtarParams& p) {
    AtarScratch scratch;
    // The -1.0 filling makes a sample that atar_row leaves unwritten differ from the expected
    // result.
    std::vector<double> out(x.size(), -1.0);
    Result<void> done = atar_row(x, p, out, scratch);
    EXPECT_TRUE(done) << done.error().message();
    return out;
}

// Success comes back as "ok", so passing and failing settings can be compared with the same kind
// of string expectation.
std::string row_error(const std::vector<double>& x, const AtarParams& p) {
    AtarScratch scratch;
    std::vector<double> out(x.size());
    Result<void> done = atar_row(x, p, out, scratch);
    return done ? std::string("ok") : done.error().message();
}

// Gives the scale for relative tolerances. An empty row gives 0, and NaN entries are passed over
// because std::max keeps its first argument when the comparison is false.
double max_abs(const std::vector<double>& x) {
    double m = 0.0;
    for (double v : x) m = std::max(m, std::abs(v));
    return m;
}

// The loop runs over the length of a, so b must have at least as many entries.
double max_abs_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = std::abs(a[i] - b[i]);
        if (!(d <= worst)) worst = d;  // a NaN difference wins
    }
    return worst;
}

TEST(HammingWindow, ValuesAndSharing) {
    EXPECT_TRUE(hamming_window_cached(0)->empty());
    // The general formula divides by n - 1, which is 0 for one sample, so length 1 has a value of
    // its own.
    EXPECT_EQ(*hamming_window_cached(1), std::vector<double>{1.0});
    ASSERT_EQ(hamming_window_cached(2)->size(), 2u);
    // Both samples are end points: the cosine is 1 at angle 0 and at a full turn, and 0.54 - 0.46
    // = 0.08.
    for (double v : *hamming_window_cached(2)) EXPECT_NEAR(v, 0.08, 1e-16);
    const auto w = hamming_window_cached(128);
    ASSERT_EQ(w->size(), 128u);
    for (std::size_t j = 0; j < 128; ++j) {
        // Exact equality fixes the order of operations: j times the full turn first, then the
        // division by n - 1 = 127. Another order could change the last bit, and the mirrored
        // values below already agree only within rounding.
        EXPECT_EQ((*w)[j], std::cos((static_cast<double>(j) * 6.283185307179586) / 127.0) * (-0.46) + 0.54);
        EXPECT_NEAR((*w)[j], (*w)[127 - j], 1e-15);
    }
    EXPECT_NEAR(w->front(), 0.08, 1e-16);
    // The second request must return the very same object while w still holds it, not an equal
    // copy.
    EXPECT_EQ(hamming_window_cached(128).get(), w.get());
}

TEST(HammingWindow, FetchedOnlyWhenSomeRowReachesTheWindows) {
    AtarParams p;
    // A window of 2^62 doubles could not be allocated, so fetch_window has to compare winsize with
    // the row length first and leave the pointer null.
    p.winsize = std::uint64_t{1} << 62;
    fetch_window(p, 1000);
    EXPECT_EQ(p.window, nullptr);
    // A row exactly as long as the window counts as reaching it.
    p.winsize = 1000;
    fetch_window(p, 1000);
    ASSERT_NE(p.window, nullptr);
    EXPECT_EQ(p.window->size(), 1000u);
}

TEST(Atar, WindowCounts) {
    struct Case {
        std::uint64_t n, winsize, step, count;
    };
    // The counts agree with padding winsize / 2 (rounded down) at both ends and counting whole
    // windows. For 20 samples, winsize 7 and step 3: 20 + 6 = 26, (26 - 7) / 3 = 6 rounded down,
    // plus 1 gives 7. The odd winsize with step 1 tells this from n / step + 1, which would give 8
    // instead of 7.
    const Case cases[] = {{128, 128, 64, 3}, {300, 128, 64, 5}, {5, 5, 2, 3}, {20, 7, 3, 7}, {7, 7, 1, 7}};
    for (const Case& c : cases) EXPECT_EQ(window_count(c.n, c.winsize, c.step), c.count) << c.n << " " << c.winsize;
}

// The rows and settings here break several rules at once, so the outcome shows which check runs
// first: winsize 0 copies, then step_size, then finite samples, then the copy of a short row, then
// max_level.
TEST(Atar, RowChecksInOrder) {
    std::vector<double> with_nan = random_row(50, 1);
    with_nan[10] = kNan;
    std::vector<double> with_inf = random_row(50, 1);
    with_inf[49] = -kInf;

    AtarParams copy_all = params_with(0, 50);
    copy_all.step_size = 0;
    copy_all.max_level = 0;
    const std::vector<double> out = run_row(with_nan, copy_all);
    EXPECT_TRUE(std::isnan(out[10]));  // winsize 0 copies, NaN included

    // The row also holds a NaN, yet the step is reported.
    AtarParams no_step = params_with(10, 50);
    no_step.step_size = 0;
    EXPECT_EQ(row_error(with_nan, no_step), "Invalid parameter: step_size must be > 0");

    const char* non_finite = "Invalid parameter: input contains non-finite values (NaN or +/-inf)";
    EXPECT_EQ(row_error(with_nan, params_with(10, 50)), non_finite);
    EXPECT_EQ(row_error(with_inf, params_with(10, 50)), non_finite);
    EXPECT_EQ(row_error(with_nan, params_with(128, 50)), non_finite);  // also in a row shorter than winsize

    AtarParams no_levels = params_with(10, 50);
    no_levels.max_level = 0;
    EXPECT_EQ(row_error(random_row(50, 2), no_levels), "Invalid parameter: max_level must be >= 1");
    no_levels = params_with(128, 50);
    no_levels.max_level = 0;
    const std::vector<double> short_row = random_row(50, 2);
    EXPECT_EQ(run_row(short_row, no_levels), short_row);  // shorter than winsize: copied
}

TEST(Atar, NonFiniteRowsOfAFiniteInputsPrefilterAreItsOverflow) {
    std::vector<double> with_inf = random_row(50, 1);
    with_inf[20] = kInf;
    const char* overflow = "Invalid parameter: input values are too large (the high-pass prefilter overflows)";
    // Passes the origin that atar_row is not given elsewhere in these helpers. It states that the
    // samples were finite before the filter, so the same infinity now gets the overflow message
    // instead of the one about the input.
    auto error_from_prefilter = [&](const AtarParams& p) {
        AtarScratch scratch;
        std::vector<double> out(with_inf.size());
        Result<void> done = atar_row(with_inf, p, out, scratch, RowOrigin::FinitePrefiltered);
        return done ? std::string("ok") : done.error().message();
    };
    EXPECT_EQ(error_from_prefilter(params_with(10, 50)), overflow);
    EXPECT_EQ(error_from_prefilter(params_with(128, 50)), overflow);  // a row shorter than winsize
    EXPECT_EQ(error_from_prefilter(params_with(0, 50)), overflow);    // winsize 0: not even copied
    AtarParams no_step = params_with(10, 50);
    no_step.step_size = 0;
    EXPECT_EQ(error_from_prefilter(no_step), "Invalid parameter: step_size must be > 0");

    std::vector<double> x = random_row(std::size_t{6} * 50, 2);
    ASSERT_TRUE(atar_channels(x, 6, params_with(0, 50), RowOrigin::FinitePrefiltered));
    // Row 4, sample 7 of six rows of 50. With winsize 0 the samples would otherwise just be
    // copied, so the failure shows that atar_channels hands the origin on to its rows.
    x[4 * 50 + 7] = -kInf;
    auto result = atar_channels(x, 6, params_with(0, 50), RowOrigin::FinitePrefiltered);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), overflow);
}

TEST(Atar, PacketTreeOverflowOfFiniteRowsFailsTheRow) {
    // Every level's low-pass gain of the square root of 2 takes samples of a few 1e307 past the
    // float64 limit eight levels down.
    std::vector<double> x = random_row(1000, 3, 1.0);
    // The samples lie between -1e307 and 5e307 around a mean near 2e307. A constant 2e307 grows by
    // 2^(8/2) = 16 over eight levels to 3.2e308, past the limit of about 1.8e308; even a constant
    // 5e307 reaches only about 1.4e308 after three.
    for (double& v : x) v = std::clamp(v, -1.0, 1.0) * 3e307 + 2e307;
    AtarParams p = params_with(128, 1000);
    p.max_level = 8;
    p.k1 = 1e306;
    p.k2 = 1e307;
    EXPECT_EQ(row_error(x, p), "Invalid parameter: input values are too large (the wavelet packet tree overflows)");
    p.max_level = 3;  // three levels stay below the limit
    const std::vector<double> out = run_row(x, p);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); }));
}

TEST(Atar, NonFiniteResultsTellTheTreeFromTheThresholds) {
    // k1 = -inf and a negative k2 pass every check; their threshold of -inf makes soft shrinkage NaN.
    AtarParams minus_infinite = params_with(128, 1000);
    // Minus infinity is still less than k2, so the pair is in order. A negative k2 also makes the
    // exponent of the threshold rule positive, so the exponential can overflow to infinity and its
    // product with k2 becomes -inf.
    minus_infinite.k1 = -kInf;
    minus_infinite.k2 = -0.001;
    AtarParams deep = params_with(128, 1000);
    deep.max_level = 8;
    deep.k1 = 1e306;
    deep.k2 = 1e307;
    std::vector<double> huge = random_row(1000, 3, 1.0);
    for (double& v : huge) v = std::clamp(v, -1.0, 1.0) * 3e307 + 2e307;
    const std::vector<double> ordinary = random_row(1000, 4);
    const char* tree = "Invalid parameter: input values are too large (the wavelet packet tree overflows)";
    const char* thresholds =
        "Invalid parameter: k1 -inf and k2 -0.001 give a window the threshold -inf, under which "
        "its rebuilt samples are not numbers";
    // One scratch for all rows, as a worker has: what one row's windows met does not reach the next.
    AtarScratch scratch;
    std::vector<double> out(1000);
    auto message = [&](const std::vector<double>& x, const AtarParams& p) {
        Result<void> done = atar_row(x, p, out, scratch);
        return done ? std::string("ok") : done.error().message();
    };
    EXPECT_EQ(message(ordinary, minus_infinite), thresholds);
    EXPECT_EQ(message(huge, deep), tree);
    EXPECT_EQ(message(ordinary, params_with(128, 1000)), "ok");
    EXPECT_EQ(message(huge, deep), tree);
    EXPECT_EQ(message(ordinary, minus_infinite), thresholds);
    // Elim keeps a coefficient whose magnitude is at most the threshold, and no magnitude is at
    // most -inf.
    minus_infinite.mode = AtarMode::Elim;  // eliminates every coefficient instead: zeros, not NaN
    EXPECT_EQ(message(ordinary, minus_infinite), "ok");
}

TEST(Atar, PrefilterReportsTheOriginOfItsRows) {
    std::vector<double> x = random_row(std::size_t{5} * 400, 4);
    std::vector<double> expected(x.size());
    ASSERT_TRUE(dsp::highpass_prefilter(x, expected, 5, 0.5, 250.0));
    std::vector<double> filtered = x;
    EXPECT_EQ(prefilter_in_place(filtered, 5, 0.5, 250.0).value(), RowOrigin::FinitePrefiltered);
    EXPECT_EQ(filtered, expected);
    // With a deviation of 20 the scaled samples are around 2e307 and stay finite. The origin
    // describes the input before filtering, so it stays FinitePrefiltered although the output
    // overflows.
    for (double& v : x) v *= 1e306;  // finite, but the filter overflows
    EXPECT_EQ(prefilter_in_place(x, 5, 0.5, 250.0).value(), RowOrigin::FinitePrefiltered);
    // The calls above filtered x in place, so the row data is drawn afresh before the NaN goes
    // into the last sample of row 3.
    x = random_row(std::size_t{5} * 400, 4);
    x[3 * 400 + 399] = kNan;
    EXPECT_EQ(prefilter_in_place(x, 5, 0.5, 250.0).value(), RowOrigin::Input);
    // The design's errors come first.
    EXPECT_EQ(prefilter_in_place(x, 5, 0.0, 250.0).error().message(),
              "Invalid parameter: cutoff_low 0 must be in (0, 125)");
}

TEST(Atar, RowsThatReachTheWindowsNeedTheWholeWindow) {
    // Settings whose window was never fetched, or fetched for another length, are refused instead of
    // read past their end.
    const std::vector<double> x = random_row(300, 12);
    AtarParams unfetched;
    EXPECT_EQ(row_error(x, unfetched), "Invalid parameter: the window has 0 values, winsize is 128");
    // The window is fetched for 64 samples and winsize raised afterwards, which leaves a pointer
    // that is not null but too short.
    AtarParams short_window = params_with(64, 300);
    short_window.winsize = 128;
    EXPECT_EQ(row_error(x, short_window), "Invalid parameter: the window has 64 values, winsize is 128");
    EXPECT_EQ(run_row(random_row(100, 12), unfetched), random_row(100, 12));  // shorter than winsize: no window needed
}

TEST(Atar, ChannelChecks) {
    const std::vector<double> x = random_row(10, 3);
    const AtarParams p = params_with(4, 5);
    EXPECT_EQ(atar_channels(x, 0, p).error().message(), "Number of channels must be positive, got 0");
    EXPECT_EQ(atar_channels(x, 3, p).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 3 channels");
    // Empty data holds no rows, so the zero step goes unreported and the result is empty.
    AtarParams no_step = p;
    no_step.step_size = 0;
    EXPECT_TRUE(atar_channels({}, 2, no_step)->empty());
}

TEST(Atar, OneFailingRowFailsTheCall) {
    std::vector<double> x = random_row(std::size_t{16} * 300, 4);
    // Sample 5 of row 11 out of 16. The failure of one row in the middle must replace the whole
    // result, and the message is that row's own.
    x[11 * 300 + 5] = kNan;
    auto result = atar_channels(x, 16, params_with(128, 300));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid parameter: input contains non-finite values (NaN or +/-inf)");
}

TEST(Atar, RowsAreIndependent) {
    // Each row of a many-row call equals the row processed alone, with one scratch reused for all.
    const std::size_t n_rows = 9;
    const std::size_t n = 700;
    const std::vector<double> x = random_row(n_rows * n, 5);
    AtarParams p = params_with(128, n);
    p.mode = AtarMode::LinAtten;
    p.k1 = 5.0;
    p.k2 = 30.0;
    const Buffer all = *atar_channels(x, n_rows, p);
    AtarScratch scratch;
    // The test and decrement in one step visit rows 8 down to 0 without wrapping the unsigned
    // index. Going backwards gives the shared scratch a different history than rows in index order
    // would, so leftovers from another row would show as a difference.
    for (std::size_t r = n_rows; r-- > 0;) {
        std::vector<double> row(x.begin() + static_cast<std::ptrdiff_t>(r * n),
                                x.begin() + static_cast<std::ptrdiff_t>((r + 1) * n));
        std::vector<double> out(n);
        ASSERT_TRUE(atar_row(row, p, out, scratch));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin() + static_cast<std::ptrdiff_t>(r * n))) << r;
    }
}

TEST(Atar, ShortRowsAndZeroWinsizeComeBackUnchanged) {
    const std::vector<double> x = random_row(100, 6);
    // 101 is one sample more than the row has, the smallest winsize that skips the windows.
    EXPECT_EQ(run_row(x, params_with(101, 100)), x);
    EXPECT_EQ(run_row(x, params_with(0, 100)), x);
}

TEST(Atar, SpikeIsReducedMostByElimThenLinAttenThenSoft) {
    std::vector<double> x(500, 0.0);
    x[250] = 1000.0;
    // Most coefficients of every window are zero: IPR 0, so the threshold is k2 itself.
    EXPECT_EQ(threshold(0.0, 0.1, 10.0, 100.0, 100.0), 100.0);
    double left[3];
    for (AtarMode mode : {AtarMode::Elim, AtarMode::LinAtten, AtarMode::Soft}) {
        AtarParams p = params_with(128, 500);
        p.mode = mode;
        const std::vector<double> out = run_row(x, p);
        left[static_cast<int>(mode)] = std::abs(out[250]);
        EXPECT_LT(std::abs(out[250]), 1000.0);
    }
    // The slots were filled by the numeric value of the mode, so this line relies on Soft being 0,
    // Elim 1 and LinAtten 2. Reordering the enum would silently swap the names.
    const double soft = left[0], elim = left[1], lin = left[2];
    EXPECT_LT(elim, lin);
    EXPECT_LT(lin, soft);
    EXPECT_LT(soft, 500.0);
}

TEST(Atar, ThresholdsAboveEveryCoefficientKeepTheRow) {
    // With thresholds this large no coefficient is changed, so what remains is the error of
    // splitting, merging and overlapping the windows. The lengths cover an even one, an odd one
    // and one shorter than the filters (6 taps for Db3, 8 for Db4 and Sym4).
    for (Wavelet w : {Wavelet::Db3, Wavelet::Db4, Wavelet::Sym4}) {
        const double tolerance = w == Wavelet::Db3 ? 1e-13 : 1e-10;
        for (std::uint64_t winsize : {128, 75, 5}) {
            for (AtarMode mode : {AtarMode::Soft, AtarMode::Elim, AtarMode::LinAtten}) {
                const std::vector<double> x = random_row(1000, 7);
                AtarParams p = params_with(winsize, x.size());
                p.k1 = 1e300;
                p.k2 = 1e301;
                p.wavelet = w;
                p.mode = mode;
                EXPECT_LE(max_abs_difference(run_row(x, p), x), tolerance * max_abs(x))
                    << static_cast<int>(w) << " " << winsize << " " << static_cast<int>(mode);
            }
        }
    }
}

TEST(Atar, WindowShorterThanTheFilterActsOnTheSamples) {
    // winsize 5: the root is the only leaf, so the rules see the raw samples. Every window holding
    // the spike has IPR 0 and threshold 100.
    std::vector<double> x(40, 0.0);
    x[20] = 500.0;
    AtarParams p = params_with(5, x.size());
    p.mode = AtarMode::Elim;
    for (double v : run_row(x, p)) EXPECT_EQ(v, 0.0);
    p.mode = AtarMode::Soft;
    // This lambda makes the tanh curve start at the edge of the untouched range: tanh(80 * lambda
    // / 2) = 0.8, times 100 gives 80. At 500 the curve is almost flat, so the spike comes back as
    // about 99.9998. Overlapping windows that agree on this value must average to it.
    const double lambda = -std::log((100.0 - 80.0) / (100.0 + 80.0)) / 80.0;
    const std::vector<double> soft = run_row(x, p);
    EXPECT_NEAR(soft[20], std::tanh(500.0 * lambda * 0.5) * 100.0, 1e-12);
    EXPECT_EQ(soft[19], 0.0);
}

TEST(Atar, NanThresholdLeavesTheWindowUnchanged) {
    // k2 = 0 with a flat row (IPR 0) gives 0 / 0, and a NaN k2, beta, control_c or percentile gives
    // NaN directly: those windows are rebuilt as they are.
    std::vector<double> flat(300, 0.0);
    std::vector<double> noisy = random_row(300, 8);
    struct Case {
        const std::vector<double>* x;
        double k1, k2, beta, control_c, ipr_lo;
    };
    // The first case has k1 equal to k2, which check_settings refuses but atar_row accepts, so the
    // row function must cope with such settings itself.
    const Case cases[] = {{&flat, 0.0, 0.0, 0.1, 100.0, 25.0},
                          {&noisy, 10.0, kNan, 0.1, 100.0, 25.0},
                          {&noisy, 10.0, 100.0, kNan, 100.0, 25.0},
                          {&noisy, 10.0, 100.0, 0.1, kNan, 25.0},
                          {&noisy, 10.0, 100.0, 0.1, 100.0, kNan}};
    for (const Case& c : cases) {
        for (AtarMode mode : {AtarMode::Soft, AtarMode::Elim, AtarMode::LinAtten}) {
            AtarParams p = params_with(128, 300);
            p.k1 = c.k1;
            p.k2 = c.k2;
            p.beta = c.beta;
            p.control_c = c.control_c;
            p.ipr = {c.ipr_lo, 75.0};
            p.mode = mode;
            const std::vector<double> out = run_row(*c.x, p);
            // The floor of 1.0 keeps the tolerance above zero for the flat row, whose largest
            // magnitude is 0.
            EXPECT_LE(max_abs_difference(out, *c.x), 1e-13 * std::max(1.0, max_abs(*c.x)))
                << "mode " << static_cast<int>(mode) << " k2 " << c.k2;
        }
    }
}

TEST(Threshold, PercentileRangeMatchesSortedOrderStatistics) {
    std::mt19937_64 rng(9);
    for (std::size_t m : {1, 2, 3, 7, 20, 160, 161}) {
        // The pair -5 and 250 must be clamped to 0 and 100, and 33.3 to 33.4 makes both
        // percentiles fall close together, often between the same two samples.
        for (auto [lo, hi] : {std::pair{25.0, 75.0}, {0.0, 100.0}, {10.0, 90.0}, {-5.0, 250.0}, {33.3, 33.4}}) {
            std::vector<double> v(m);
            std::uniform_int_distribution<int> few(-3, 3);  // ties
            for (double& x : v) x = few(rng) * 1.5 + (m > 100 ? std::normal_distribution<double>()(rng) : 0.0);
            std::vector<double> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            auto percentile = [&](double p) {
                p = std::clamp(p / 100.0, 0.0, 1.0);
                // The position is a fraction of the last index: with 7 values the 25th percentile
                // sits at 1.5, halfway between sorted[1] and sorted[2].
                const double pos = p * static_cast<double>(m - 1);
                const auto i = static_cast<std::size_t>(std::floor(pos));
                // At the 100th percentile i is already the last index, and with one value it is
                // the only one, so the upper neighbour is held inside the array.
                const std::size_t j = std::min(i + 1, m - 1);
                return sorted[i] + (pos - static_cast<double>(i)) * (sorted[j] - sorted[i]);
            };
            EXPECT_EQ(inter_percentile_range(v, lo, hi), std::abs(percentile(hi) - percentile(lo))) << m << " " << lo;
        }
    }
    std::vector<double> v = {3.0, 1.0, 2.0};
    EXPECT_TRUE(std::isnan(inter_percentile_range(v, kNan, 75.0)));
    // An overflowed coefficient keeps the selection well defined.
    std::vector<double> with_nan = {kNan, 1.0, kNan, 2.0, 0.0, 4.0};
    // The NaNs must rank above the numbers, giving 0, 1, 2, 4, NaN, NaN. The 40th percentile is at
    // 0.4 * 5 = 2, which is the value 2, and subtracting the minimum 0 leaves 2.
    EXPECT_EQ(inter_percentile_range(with_nan, 0.0, 40.0), 2.0);
}

TEST(Threshold, ThresholdRule) {
    EXPECT_EQ(threshold(0.0, 0.1, 10.0, 100.0, 100.0), 100.0);
    // The exponent is 50 * -10 / 200 = -2.5, which gives about 8.2, above k1 = 1. The expression
    // is written in the order whose rounding the result must match.
    EXPECT_EQ(threshold(50.0, 0.1, 1.0, 100.0, 100.0), std::exp(50.0 * (-0.1 * 100.0) / 200.0) * 100.0);
    EXPECT_EQ(threshold(1000.0, 0.1, 10.0, 100.0, 100.0), 10.0);  // never below k1
    // A NaN k1 drops out of the lower bound instead of spreading to the result, unlike a NaN in
    // the other arguments.
    EXPECT_EQ(threshold(50.0, 0.1, kNan, 100.0, 100.0), std::exp(-2.5) * 100.0);
    // A range of 0 with k2 = 0 makes the exponent 0 / 0.
    EXPECT_TRUE(std::isnan(threshold(0.0, 0.1, 0.0, 0.0, 100.0)));
}

TEST(Threshold, ShrinkRules) {
    struct Case {
        AtarMode mode;
        double bf, gf, w, expected;
    };
    const double theta = 10.0;
    const double lambda = -std::log((10.0 - 8.0) / (10.0 + 8.0)) / 8.0;
    // With theta 10, bf 2 puts the upper bound at 20 and gf 0.8 the Soft bound at 8. LinAtten
    // fades linearly between 10 and 20: -15 is 5 past theta, so the factor is 1 - 5 * 0.1 = 0.5
    // and the result -5. Values exactly at a bound show which side it belongs to. Soft turns -9
    // into about -8.44 and levels off at theta.
    const Case cases[] = {
        {AtarMode::Elim, 2.0, 0.8, 10.0, 10.0},
        {AtarMode::Elim, 2.0, 0.8, -10.5, 0.0},
        {AtarMode::LinAtten, 2.0, 0.8, -10.0, -10.0},
        {AtarMode::LinAtten, 2.0, 0.8, -15.0, (1.0 - 5.0 * 0.1) * -10.0},
        {AtarMode::LinAtten, 2.0, 0.8, 20.0, (1.0 - 10.0 * 0.1) * 10.0},
        {AtarMode::LinAtten, 2.0, 0.8, 20.5, 0.0},
        {AtarMode::LinAtten, 1.0, 0.8, 10.5, 0.0},  // theta_b = theta: the Elim rule
        {AtarMode::LinAtten, 1.0, 0.8, 9.5, 9.5},
        {AtarMode::Soft, 2.0, 0.8, 8.0, 8.0},
        {AtarMode::Soft, 2.0, 0.8, -9.0, std::tanh(-9.0 * lambda * 0.5) * 10.0},
        {AtarMode::Soft, 2.0, 0.8, 1e6, 10.0},
        {AtarMode::Soft, 2.0, 1e-14, 9.0, 9.0},  // theta_g below 1e-12: clip at theta only
        {AtarMode::Soft, 2.0, 1e-14, -11.0, -10.0},
    };
    for (const Case& c : cases) {
        std::vector<double> w = {c.w};
        shrink(w, c.mode, theta, c.bf, c.gf);
        EXPECT_EQ(w[0], c.expected) << static_cast<int>(c.mode) << " w " << c.w;
    }
    // Soft is continuous where the curve starts.
    std::vector<double> edge = {8.0 * (1.0 + 1e-12)};
    shrink(edge, AtarMode::Soft, theta, 2.0, 0.8);
    EXPECT_NEAR(edge[0], 8.0, 1e-9);
    // A NaN theta must skip the rule altogether; any ordinary threshold near 10 would have turned
    // 1e9 into 0.
    std::vector<double> untouched = {1e9, -3.0};
    shrink(untouched, AtarMode::LinAtten, kNan, 2.0, 0.8);
    EXPECT_EQ(untouched, (std::vector<double>{1e9, -3.0}));
}

TEST(Threshold, ModeNames) {
    EXPECT_EQ(parse_atar_mode("soft"), AtarMode::Soft);
    EXPECT_EQ(parse_atar_mode("SOFT"), AtarMode::Soft);
    EXPECT_EQ(parse_atar_mode("Elim"), AtarMode::Elim);
    EXPECT_EQ(parse_atar_mode("linatten"), AtarMode::LinAtten);
    EXPECT_EQ(parse_atar_mode("Lin_Atten"), AtarMode::LinAtten);
    EXPECT_FALSE(parse_atar_mode("Hard"));
    EXPECT_FALSE(parse_atar_mode("\xc4\xb0"));  // dotted capital I
    // Case folding beyond ASCII could turn this letter into a plain i and accept the word as
    // "elim", so its two bytes must not match.
    EXPECT_FALSE(parse_atar_mode("el\xc4\xb0m"));
}

TEST(Settings, ChecksInOrder) {
    struct Case {
        std::uint64_t winsize;
        double k1, k2, ipr_lo, ipr_hi;
        std::uint64_t max_level;
        double bf, gf;
        const char* text;
    };
    // Each row repairs the fault reported before it or tries another bad value for the same
    // setting, and leaves later faults in place, so the first failing check must speak. A NaN k1
    // or ipr.0 passes its comparison, while bf and gf refuse NaN. The step keeps its default,
    // which is too large for winsize 1 but fits 2.
    const Case cases[] = {
        {0, 100, 10, 80, 20, 0, 0.5, 2.0, "Invalid parameter: winsize must be > 0"},
        {1, 100, 10, 80, 20, 0, 0.5, 2.0, "Invalid parameter: step_size must be > 0 and <= winsize"},
        {2, 10, 10, 80, 20, 0, 0.5, 2.0, "Invalid parameter: k1 must be < k2"},
        {2, kNan, 10, 80, 20, 0, 0.5, 2.0, "Invalid parameter: ipr.0 must be < ipr.1"},
        {2, 1, 10, 20, 20, 0, 0.5, 2.0, "Invalid parameter: ipr.0 must be < ipr.1"},
        {2, 1, 10, kNan, 20, 0, 0.5, 2.0, "Invalid parameter: max_level must be >= 1"},
        {2, 1, 10, 20, 30, 1, 1.0, 2.0, "Invalid parameter: bf must be a finite value > 1"},
        {2, 1, 10, 20, 30, 1, kInf, 2.0, "Invalid parameter: bf must be a finite value > 1"},
        {2, 1, 10, 20, 30, 1, kNan, 2.0, "Invalid parameter: bf must be a finite value > 1"},
        {2, 1, 10, 20, 30, 1, 2.0, 1.0, "Invalid parameter: gf must be a finite value in (0, 1)"},
        {2, 1, 10, 20, 30, 1, 2.0, 0.0, "Invalid parameter: gf must be a finite value in (0, 1)"},
        {2, 1, 10, 20, 30, 1, 2.0, kNan, "Invalid parameter: gf must be a finite value in (0, 1)"},
        {2, 1, 10, 20, 30, 1, 2.0, 0.5, "ok"},
    };
    for (const Case& c : cases) {
        AtarParams p;
        p.winsize = c.winsize;
        p.k1 = c.k1;
        p.k2 = c.k2;
        p.ipr = {c.ipr_lo, c.ipr_hi};
        p.max_level = c.max_level;
        p.bf = c.bf;
        p.gf = c.gf;
        Result<void> r = check_settings(p);
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.text);
    }
}

TEST(Settings, AdaptiveSettings) {
    EXPECT_EQ(adaptive_winsize(250.0), 750u);
    // The length is three seconds of samples: 0.4 * 3 = 1.2 comes out as 1.
    EXPECT_EQ(adaptive_winsize(0.4), 1u);
    EXPECT_EQ(adaptive_winsize(1e30), UINT64_MAX);
    // The product is 2^64, one more than the largest uint64, so it must saturate before the
    // conversion, which would be undefined.
    EXPECT_EQ(adaptive_winsize(18446744073709551616.0 / 3.0), UINT64_MAX);
    // The step is 750 / 2 = 375 and k2 is twice k1.
    const AtarParams p = adaptive_params(3.0, 750, AtarMode::Elim);
    EXPECT_EQ(p.step_size, 375u);
    EXPECT_EQ(p.k2, 6.0);
    EXPECT_EQ(p.mode, AtarMode::Elim);
    EXPECT_EQ(p.max_level, 3u);
    EXPECT_EQ(p.wavelet, Wavelet::Db3);
    // This is the sample deviation: the mean is 2.5, the squared differences sum to 5, and the
    // divisor is n - 1 = 3. A single value would divide by 0, hence the NaN below.
    EXPECT_EQ(adaptive_k1(std::vector<double>{1.0, 2.0, 3.0, 4.0}), std::sqrt(5.0 / 3.0));
    EXPECT_TRUE(std::isnan(adaptive_k1(std::vector<double>{1.0})));
}

}  // namespace
}  // namespace tessal::atar
