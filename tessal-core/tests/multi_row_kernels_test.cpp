// The kernels that advance several rows side by side give, on every instruction-set path, the bits of
// the plain one-row forms, row by row: 1 to 7 rows (and more than one block), lengths 0 to 9 and a few
// thousand, with NaN and infinities in some rows.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "dsp/cascade_rows.hpp"
#include "dsp/filters.hpp"
#include "dsp/moving.hpp"
#include "dsp/spectral.hpp"
#include "dsp/stats.hpp"
#include "filter.hpp"
#include "poly.hpp"
#include "resample.hpp"
#include "simd/path.hpp"

namespace tessal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// SSE2 is always tested; AVX2 joins only where the machine has it, so a run without it says
// nothing about that path.
std::vector<simd::Path> paths() {
    std::vector<simd::Path> all{simd::Path::Sse2};
    if (simd::avx2_available()) all.push_back(simd::Path::Avx2);
    return all;
}

const char* name_of(simd::Path path) { return path == simd::Path::Avx2 ? "avx2" : "sse2"; }

// 17 leaves one row over whether rows are taken two, four, eight or sixteen at a time.
const std::size_t kRowCounts[] = {1, 2, 3, 4, 5, 6, 7, 17};
// 0 checks that empty rows pass through, and 3001 = 8 * 375 + 1 leaves a single sample after full
// vectors.
const std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3001};

// A signal of this shape holds rows * n values, with row r starting at r * n.
struct Shape {
    std::size_t rows, n;
};

// Every small shape, and outputs large enough for streaming stores: rows that start on a vector
// boundary (on the pool), and rows that do not (on the calling thread).
std::vector<Shape> shapes() {
    std::vector<Shape> all;
    for (std::size_t rows : kRowCounts) {
        for (std::size_t n : kLengths) all.push_back({rows, n});
    }
    // Rows of 2^19 doubles keep the alignment of the first row. With 700001 doubles, row 1 starts
    // 5600008 bytes in, 8 bytes past a 32-byte boundary.
    all.push_back({5, std::size_t{1} << 19});
    all.push_back({3, 700001});
    return all;
}

// Rows of a test signal; row 2 holds a NaN and row 4 both infinities, when they exist and are long enough.
std::vector<double> rows_of(std::size_t n_rows, std::size_t n, bool non_finite = true) {
    std::vector<double> x(n_rows * n);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i);
            // Frequency, offset and phase all depend on r, so rows that get mixed up or written to
            // the wrong place do not compare equal.
            x[r * n + i] = std::sin(0.05 * t * static_cast<double>(r + 1)) * 2.0 + 0.01 * t -
                           0.3 * static_cast<double>(r) + std::cos(1.7 * t + static_cast<double>(r));
        }
    }
    // For n = 6 the NaN sits at index 3 and the infinities of row 4 at 1 and 4. The rows beside
    // them stay finite, so a value that leaks from one row into another shows up. Lengths up to 5
    // are finite throughout.
    if (non_finite && n_rows > 2 && n > 5) x[2 * n + n / 2] = kNaN;
    if (non_finite && n_rows > 4 && n > 5) {
        x[4 * n + 1] = kInf;
        x[4 * n + n - 2] = -kInf;
    }
    return x;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Equal bits, NaN payloads and signs included.
::testing::AssertionResult same_bits(std::span<const double> got, std::span<const double> want) {
    // Comes first because the loop indexes both spans by the length of got.
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes " << got.size() << " " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(want[i])) {
            return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " != " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

std::string where(simd::Path path, std::size_t rows, std::size_t n) {
    return std::string(name_of(path)) + ", " + std::to_string(rows) + " rows of " + std::to_string(n);
}

// The sections keep their order; a cascade run in another order rounds differently and could not
// serve as a bit-exact reference.
std::vector<dsp::SectionCoefficients> coefficients_of(const SosFilter& filter) {
    std::vector<dsp::SectionCoefficients> c;
    for (const Biquad& s : filter.sections) c.push_back({s.b0, s.b1, s.b2, s.a1, s.a2});
    return c;
}

// The one-row pass on every row.
std::vector<double> zero_phase_row_by_row(std::span<const dsp::SectionCoefficients> coefficients,
                                          const std::vector<double>& x, std::size_t n_rows) {
    std::vector<double> out(x.size());
    // Rows of length 0 leave nothing to filter, and the result is empty too.
    if (x.empty()) return out;
    const std::size_t n = x.size() / n_rows;
    // One state serves row after row. That works only because a zero-phase pass starts from zero
    // and takes nothing over from the row before.
    dsp::ChannelState state{std::vector<dsp::SectionState>(coefficients.size()), {}};
    for (std::size_t r = 0; r < n_rows; ++r) {
        dsp::filtfilt_bank_row(state, coefficients, std::span(x).subspan(r * n, n), std::span(out).subspan(r * n, n));
    }
    return out;
}

TEST(MultiRowKernels, ZeroPhaseRowsEqualTheOneRowPass) {
    const SosFilter filters[] = {
        *dsp::notch_filter(50.0, 250.0, 30.0),
        *design_butter({1.0, std::nullopt, 2, 250.0, FilterType::HighPass}),
        *design_butter({1.0, 40.0, 4, 250.0, FilterType::BandPass}),
        *design_butter({30.0, std::nullopt, 3, 250.0, FilterType::LowPass}),  // a first-order section
        *design_butter({2.0, 30.0, 6, 250.0, FilterType::BandPass}),          // 6 and 7 sections: every group size
        *design_butter({2.0, 30.0, 7, 250.0, FilterType::BandPass}),
    };
    for (simd::Path path : paths()) {
        // Stays in scope for the whole iteration, so the reference and the kernel both run while
        // the path is forced.
        simd::ForcedPath forced(path);
        for (const SosFilter& filter : filters) {
            const auto coefficients = coefficients_of(filter);
            for (std::size_t rows : kRowCounts) {
                for (std::size_t n : kLengths) {
                    const std::vector<double> x = rows_of(rows, n);
                    const std::vector<double> want = zero_phase_row_by_row(coefficients, x, rows);
                    std::vector<double> out(x.size()), in_place = x;
                    dsp::CascadeWorkspace workspace;
                    dsp::zero_phase_rows(coefficients, coefficients.size(), x.data(), out.data(), n, rows, workspace);
                    EXPECT_TRUE(same_bits(out, want)) << where(path, rows, n);
                    // Input and output are now the same memory, and the workspace still holds what
                    // the first call left in it. Neither may change a bit of the result.
                    dsp::zero_phase_rows(coefficients, coefficients.size(), in_place.data(), in_place.data(), n, rows,
                                         workspace);
                    EXPECT_TRUE(same_bits(in_place, want)) << where(path, rows, n) << ", in place";
                }
            }
        }
    }
}

// The causal bank pass carries each channel's states from call to call, as the one-row pass does.
TEST(MultiRowKernels, CausalBankPassEqualsTheOneRowPass) {
    const SosFilter band = *design_butter({1.0, 40.0, 4, 250.0, FilterType::BandPass});
    const auto coefficients = coefficients_of(band);
    for (simd::Path path : paths()) {
        simd::ForcedPath forced(path);
        for (const Shape& shape : shapes()) {
            const std::size_t rows = shape.rows, n = shape.n;
            const std::vector<double> x = rows_of(rows, n);
            dsp::FilterBank bank = dsp::build_filter_bank(band, rows);
            std::vector<dsp::ChannelState> one(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                // Row r starts from 0.5 * r, so the rows differ from the outset and a state loaded
                // into the wrong row is noticed. The index 2 needs a filter with at least three
                // sections.
                bank.channel_states[r].states[2].s2 = 0.5 * static_cast<double>(r);  // a state to carry on from
                // Copies the whole vector, which also gives the reference state its number of
                // sections.
                one[r].states = bank.channel_states[r].states;
            }
            // The second call starts from what the first one left, so a state that was not written
            // back shows in the output as well.
            for (int call = 0; call < 2; ++call) {
                std::vector<double> want(x.size());
                Buffer out(x.size());
                for (std::size_t r = 0; r < rows; ++r) {
                    dsp::process_bank_row(one[r], coefficients, std::span(x).subspan(r * n, n),
                                          std::span(want).subspan(r * n, n));
                }
                // The bank updates its channel states here, while the loop above advanced the
                // reference states by the same samples.
                ASSERT_TRUE(dsp::process_bank(bank, x, out, rows));
                EXPECT_TRUE(same_bits(out, want)) << where(path, rows, n) << ", call " << call;
                for (std::size_t r = 0; r < rows; ++r) {
                    for (std::size_t k = 0; k < coefficients.size(); ++k) {
                        const dsp::SectionState& got = bank.channel_states[r].states[k];
                        // Compared as bits because a row with a NaN in its input can leave NaN in
                        // its states, and NaN never equals itself.
                        EXPECT_EQ(bits(got.s1), bits(one[r].states[k].s1)) << where(path, rows, n);
                        EXPECT_EQ(bits(got.s2), bits(one[r].states[k].s2)) << where(path, rows, n);
                    }
                }
            }
        }
    }
}

// The operations built on the kernel: notch, prefilter, high-pass and the bank, on and off the pool.
TEST(MultiRowKernels, ZeroPhaseOperationsEqualTheOneRowPass) {
    // apply_notch below designs its own filter from 50, 250 and 30, so these arguments must stay
    // the same as in that call.
    const SosFilter notch = *dsp::notch_filter(50.0, 250.0, 30.0);
    // The second-order design that both high-pass operations must match; its cutoff of 0.5 and
    // rate of 250 are repeated in their calls below.
    const SosFilter highpass = *design_filter({0.5, std::nullopt, 2, 250.0, FilterType::HighPass});
    const SosFilter band = *design_butter({1.0, 40.0, 4, 250.0, FilterType::BandPass});
    for (simd::Path path : paths()) {
        simd::ForcedPath forced(path);
        for (const Shape& shape : shapes()) {
            const std::size_t rows = shape.rows, n = shape.n;
            const std::vector<double> x = rows_of(rows, n);
            Buffer out(x.size());  // aligned as the module's results are, for streaming stores
            ASSERT_TRUE(dsp::apply_notch(x, out, rows, 50.0, 250.0, 30.0));
            EXPECT_TRUE(same_bits(out, zero_phase_row_by_row(coefficients_of(notch), x, rows))) << where(path, rows, n);
            ASSERT_TRUE(dsp::highpass_prefilter(x, out, rows, 0.5, 250.0));
            const std::vector<double> high = zero_phase_row_by_row(coefficients_of(highpass), x, rows);
            EXPECT_TRUE(same_bits(out, high)) << where(path, rows, n);
            ASSERT_TRUE(dsp::highpass_filtfilt(x, out, rows, 0.5, 250.0));
            // The two high-pass operations differ on short rows: highpass_filtfilt hands rows of
            // fewer than 4 samples back unchanged, while highpass_prefilter filters them at any
            // length.
            EXPECT_TRUE(same_bits(out, n < 4 ? x : high)) << where(path, rows, n);

            dsp::FilterBank bank = dsp::build_filter_bank(band, rows);
            for (dsp::ChannelState& c : bank.channel_states) c.states[1].s1 = 5.0;  // every pass starts from zero
            ASSERT_TRUE(dsp::filtfilt_bank(bank, x, out, rows));
            EXPECT_TRUE(same_bits(out, zero_phase_row_by_row(coefficients_of(band), x, rows))) << where(path, rows, n);
            for (const dsp::ChannelState& c : bank.channel_states) {
                // A pass resets the states to zero, but with empty rows the bank is left untouched
                // and the 5.0 survives.
                EXPECT_EQ(c.states[1].s1, n == 0 ? 5.0 : 0.0) << where(path, rows, n);
            }
        }
    }
}

TEST(MultiRowKernels, MovingFiltersEqualTheOneRowForms) {
    using Whole = Result<void> (*)(std::span<const double>, std::span<double>, std::size_t, double);
    using Row = Result<void> (*)(std::span<const double>, std::span<double>, double);
    // Each pair sets the form for all rows against its one-row form. Both take the same alpha, and
    // the whole form also takes the number of rows.
    const std::pair<Whole, Row> filters[] = {
        {dsp::ema, dsp::ema_row}, {dsp::ewmd, dsp::ewmd_row}, {dsp::ewms, dsp::ewms_row}};
    for (simd::Path path : paths()) {
        simd::ForcedPath forced(path);
        for (auto [whole, row] : filters) {
            // 1.0 is the upper end of the allowed range and is included; the excluded lower end,
            // 0.0, is checked after the loops.
            for (double alpha : {0.01, 0.3, 1.0}) {
                for (const Shape& shape : shapes()) {
                    const std::size_t rows = shape.rows, n = shape.n;
                    // Rows longer than 9 run with 0.01 alone, which bounds the running time; the
                    // other two values see only the short rows.
                    if (n > 9 && alpha != 0.01) continue;
                    const std::vector<double> x = rows_of(rows, n);
                    std::vector<double> want(x.size()), in_place = x;
                    Buffer out(x.size());
                    for (std::size_t r = 0; r < rows; ++r) {
                        ASSERT_TRUE(row(std::span(x).subspan(r * n, n), std::span(want).subspan(r * n, n), alpha));
                    }
                    ASSERT_TRUE(whole(x, out, rows, alpha));
                    EXPECT_TRUE(same_bits(out, want)) << where(path, rows, n) << ", alpha " << alpha;
                    // These filters must also work when they overwrite their own input.
                    ASSERT_TRUE(whole(in_place, in_place, rows, alpha));
                    EXPECT_TRUE(same_bits(in_place, want)) << where(path, rows, n) << ", in place";
                }
            }
            std::vector<double> x = rows_of(5, 10), out(x.size());
            EXPECT_EQ(whole(x, out, 5, 0.0).error().message(), "Invalid parameter: alpha must be in (0, 1]");
        }
    }
}

TEST(MultiRowKernels, ResamplingEqualsTheOneRowForm) {
    const std::pair<std::uint64_t, std::uint64_t> factors[] = {{2, 1}, {1, 2}, {3, 2},  {2, 3},
                                                               {5, 1}, {1, 7}, {12, 11}};
    for (simd::Path path : paths()) {
        simd::ForcedPath forced(path);
        for (auto [up, down] : factors) {
            // The reference and the tested call share these taps, so the test compares how the
            // filter is applied, not how it is designed.
            const ResampleFilter filter = *make_resample_filter(up, down);
            for (const Shape& shape : shapes()) {
                const std::size_t rows = shape.rows, n = shape.n;
                // The large shapes run only for 2:1, 1:2, 3:2 and 2:3, whose factors add up to 5
                // at most; 5:1, 1:7 and 12:11 stop at 3001 samples.
                if (n > 3001 && up + down > 5) continue;
                const std::vector<double> x = rows_of(rows, n);
                // Output rows have their own length, so rows are n_out apart in the result but n
                // apart in the input.
                const std::size_t n_out = resampled_length(n, up, down);
                std::vector<double> want(rows * n_out);
                for (std::size_t r = 0; r < rows; ++r) {
                    resample_row(std::span(x).subspan(r * n, n), filter.taps, up, down,
                                 std::span(want).subspan(r * n_out, n_out));
                }
                // No factors are passed here: they come with the filter, while the one-row form
                // gets the taps and both factors separately.
                auto got = resample_with(filter, x, rows);
                ASSERT_TRUE(got);
                EXPECT_TRUE(same_bits(*got, want)) << where(path, rows, n) << ", " << up << ":" << down;
            }
        }
    }
}

// Welch with its segment means summed a few segments at a time, against the segment-by-segment loop.
TEST(MultiRowKernels, WelchSegmentMeansEqualTheSegmentBySegmentLoop) {
    auto one_by_one = [](std::span<const double> x, std::size_t nperseg, std::size_t noverlap) {
        // A series shorter than nperseg becomes one shortened segment: 3 samples with nperseg 256
        // give n = 3.
        const std::size_t n = std::min(nperseg, x.size());
        const auto hann = dsp::HannWindowCache::get(n);
        const auto plan = dsp::FftPlanCache::forward(n);
        // The overlap is capped at n - 1, so the step is at least 1 and the loop ends: nperseg 5
        // with noverlap 300 steps by 1, nperseg 16 with noverlap 8 steps by 8.
        const std::size_t step = n - std::min(noverlap, n - 1);
        std::vector<double> accumulator(n / 2 + 1, 0.0);
        dsp::fft::ComplexBuffer buffer(n);
        std::size_t segments = 0;
        // Only whole segments count, and a shorter tail is dropped. As n never exceeds the series,
        // there is at least one segment and the division by their number is defined.
        for (std::size_t start = 0; start + n <= x.size(); start += step, ++segments) {
            double sum = 0.0;
            for (std::size_t t = 0; t < n; ++t) sum += x[start + t];
            // The mean is taken per segment and before the window, summed in sample order; that
            // sum is what the tested code computes for several segments at once and must match.
            const double mean = sum / static_cast<double>(n);
            for (std::size_t t = 0; t < n; ++t) buffer[t] = {(x[start + t] - mean) * hann->window[t], 0.0};
            plan->execute(buffer);
            auto power = [&](std::size_t k) {
                return buffer[k].real() * buffer[k].real() + buffer[k].imag() * buffer[k].imag();
            };
            accumulator[0] += power(0);
            // The spectrum is one-sided: bins 1 to (n - 1) / 2 count double for their mirror
            // images, but bin 0 and, for even n, bin n / 2 have none. For n = 6, bins 1 and 2 are
            // doubled and bin 3 is not; for n = 5, bins 1 and 2 are doubled and no middle bin
            // exists.
            if (n % 2 == 0) accumulator[n / 2] += power(n / 2);
            for (std::size_t k = 1; k <= (n - 1) / 2; ++k) accumulator[k] += 2.0 * power(k);
        }
        const double inv_scale = 1.0 / (hann->sum_sq * 250.0), inv_count = 1.0 / static_cast<double>(segments);
        // Two multiplications by reciprocals in this order; a single division would be equal on
        // paper but could round differently. The rate of 250 in the scale must match the one
        // passed to welch_psd.
        for (double& a : accumulator) a = (a * inv_scale) * inv_count;
        return accumulator;
    };
    for (std::size_t length : kLengths) {
        // An empty series would make n zero and n - 1 wrap around in the reference.
        if (length == 0) continue;
        const std::vector<double> x = rows_of(5, length);
        for (std::size_t r : {0, 2, 4}) {  // plain, with a NaN, with infinities
            const std::span<const double> series = std::span(x).subspan(r * length, length);
            for (std::size_t nperseg : {1, 2, 5, 16, 256}) {
                // 300 exceeds the largest nperseg, so the cap on the overlap is exercised for
                // every segment length.
                for (std::size_t noverlap : {0, 1, 3, 8, 300}) {
                    dsp::WelchParams params{nperseg, noverlap};
                    const dsp::WelchSpectrum got = dsp::welch_psd(series, params, 250.0);
                    EXPECT_TRUE(same_bits(got.psd, one_by_one(series, nperseg, noverlap)))
                        << "length " << length << ", row " << r << ", nperseg " << nperseg << ", noverlap " << noverlap;
                }
            }
        }
    }
}

// Horner's scheme for several points at once, against one point at a time.
TEST(MultiRowKernels, PolynomialValuesEqualHornerPointByPoint) {
    const std::vector<double> all_coeffs = {0.5, -1.25, 3.0, 1e-3, -7.5, 2.0};
    for (std::size_t degree = 0; degree < all_coeffs.size(); ++degree) {
        // Coefficients run from the constant term upwards, so each degree uses the first degree +
        // 1 of them.
        const std::span<const double> coeffs(all_coeffs.data(), degree + 1);
        for (std::size_t n : kLengths) {
            const std::vector<double> xs = rows_of(5, n);  // NaN and infinities among the points
            // got starts empty and is sized by eval_polynomial, which the size check in same_bits
            // confirms.
            std::vector<double> want(xs.size()), got;
            for (std::size_t i = 0; i < xs.size(); ++i) {
                double value = 0.0;
                // The start from 0.0 matters: at an infinite point 0.0 * x is NaN, so even the
                // constant polynomial gives NaN there, and a shortcut that began with the top
                // coefficient would not match. Testing k before lowering it lets the unsigned
                // index reach 0 without wrapping.
                for (std::size_t k = coeffs.size(); k-- > 0;) value = value * xs[i] + coeffs[k];
                want[i] = value;
            }
            eval_polynomial(coeffs, xs, got);
            EXPECT_TRUE(same_bits(got, want)) << "degree " << degree << ", " << xs.size() << " points";
        }
    }
}

// The statistics: one-row forms row by row, and the re-references written out as plain loops.
TEST(MultiRowKernels, StatisticsEqualTheOneRowForms) {
    for (simd::Path path : paths()) {
        simd::ForcedPath forced(path);
        for (const Shape& shape : shapes()) {
            const std::size_t rows = shape.rows, n = shape.n;
            // The statistics are compared for rows with at least one sample only.
            if (n == 0) continue;
            const std::vector<double> x = rows_of(rows, n);
            const std::string at = where(path, rows, n);
            auto row = [&](std::size_t r) { return std::span(x).subspan(r * n, n); };

            std::vector<double> means(rows), std_devs(rows), demeaned(x.size()), detrended(x.size());
            for (std::size_t r = 0; r < rows; ++r) {
                means[r] = dsp::row_mean(row(r));
                std_devs[r] = dsp::row_std_dev(row(r));
                dsp::demean_row(row(r), std::span(demeaned).subspan(r * n, n));
                dsp::detrend_row(row(r), std::span(detrended).subspan(r * n, n));
            }
            EXPECT_TRUE(same_bits(*dsp::channel_means(x, rows), means)) << at;
            EXPECT_TRUE(same_bits(*dsp::channel_std_devs(x, rows), std_devs)) << at;
            std::vector<double> out(x.size()), in_place = x;
            ASSERT_TRUE(dsp::demean(x, out, rows));
            EXPECT_TRUE(same_bits(out, demeaned)) << at;
            ASSERT_TRUE(dsp::demean(in_place, in_place, rows));
            EXPECT_TRUE(same_bits(in_place, demeaned)) << at;
            ASSERT_TRUE(dsp::detrend(x, out, rows));
            EXPECT_TRUE(same_bits(out, detrended)) << at;

            std::vector<double> average(n, 0.0), car(x.size()), reref(x.size());
            for (std::size_t c = 0; c < rows; ++c) {
                // Channels are added in ascending order, since the rounding of the sum depends on
                // it.
                for (std::size_t j = 0; j < n; ++j) average[j] = x[c * n + j] + average[j];
            }
            // The average is scaled by a rounded reciprocal; dividing by the number of rows
            // instead could give other last bits, for example with 3 rows.
            const double reciprocal = 1.0 / static_cast<double>(rows);
            for (double& a : average) a *= reciprocal;
            // With 4 or 5 rows this picks row 2, the one with the NaN, which must then appear at
            // that sample in every output row.
            const std::size_t ref = rows / 2;
            for (std::size_t i = 0; i < x.size(); ++i) {
                // A lone channel is its own average, and subtracting it would leave zeros, so a
                // single row is expected back unchanged. i % n is the sample index within the row.
                car[i] = rows == 1 ? x[i] : x[i] - average[i % n];
                reref[i] = x[i] - x[ref * n + i % n];
            }
            ASSERT_TRUE(dsp::common_average_reference(x, out, rows));
            EXPECT_TRUE(same_bits(out, car)) << at;
            // demean has overwritten this copy, so it is filled again before the next in-place
            // check.
            in_place = x;
            ASSERT_TRUE(dsp::common_average_reference(in_place, in_place, rows));
            EXPECT_TRUE(same_bits(in_place, car)) << at;
            ASSERT_TRUE(dsp::rereference_to_channel(x, out, rows, ref));
            EXPECT_TRUE(same_bits(out, reref)) << at;
        }
    }
}

}  // namespace
}  // namespace tessal
