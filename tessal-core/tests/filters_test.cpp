/*
 * Checks how designed filters are run over rows of samples: streaming passes that carry state,
 * zero-phase passes that start from a clean state, and the notch and high-pass functions built on
 * them. Samples lie row after row, one row per channel, so the channel count must divide the data
 * length. Many tests run the same samples along two paths and demand identical bits, which pins
 * down padding, state handling and in-place use together. The error tests fix the order in which
 * bad arguments are reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/filters.hpp"
#include "filter.hpp"

namespace tessal::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Mixes a sine, a slow cosine, an offset and a drift, so the rows start and end away from zero and
// edge handling shows in the results. At 250 Hz the sine lies near 12.3 Hz, inside the 1 to 40 Hz
// band used below. The phase moves only that sine, which is enough to tell channels apart.
std::vector<double> signal(std::size_t n, double phase = 0.0) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        x[i] = std::sin(0.31 * t + phase) * 3.0 + std::cos(0.017 * t) + 0.5 + 0.001 * t;
    }
    return x;
}

// The rate is fixed at 250 Hz, so cutoffs must lie below 125. The specification has to be a valid
// one, since the result is dereferenced directly.
SosFilter designed(std::uint64_t order, double low, std::optional<double> high, FilterType type) {
    auto r = design_butter({low, high, order, 250.0, type});
    EXPECT_TRUE(r);
    return *r;
}

TEST(ZeroPhase, StatesEndAtZeroAndPaddingFollowsTheSectionCount) {
    SosFilter f = designed(4, 30.0, std::nullopt, FilterType::LowPass);
    std::vector<double> x = signal(50), streamed(50);
    // This streaming pass leaves nonzero state behind, so the zeros checked after sos_filtfilt
    // cannot merely be left over from construction.
    sos_process(f, x, streamed);
    ASSERT_NE(f.sections[0].s1, 0.0);
    std::vector<double> y = x;
    sos_filtfilt(f, y);
    for (const Biquad& s : f.sections) {
        EXPECT_EQ(s.s1, 0.0);
        EXPECT_EQ(s.s2, 0.0);
    }
    EXPECT_EQ(f.scratch.size(), 50u + 2 * 18);  // two sections: 9 each side per section

    // A notch has one section and so asks for 9 extra samples on each side, but the padding is
    // capped at one less than the row length. Four samples get 3 per side, 4 + 6 = 10; ten samples
    // are the shortest row with the full 9, giving 28.
    const struct { std::size_t n, extended; } cases[] = {{4, 10}, {10, 28}, {100, 118}};
    for (const auto& c : cases) {
        SosFilter notch = *notch_filter(50.0, 250.0, 30.0);
        std::vector<double> row = signal(c.n);
        sos_filtfilt(notch, row);
        EXPECT_EQ(notch.scratch.size(), c.extended) << c.n;
    }
}

TEST(ZeroPhase, ShortAndEmptyRows) {
    SosFilter f = designed(2, 10.0, std::nullopt, FilterType::LowPass);
    f.sections[0].s1 = 7.0;
    sos_filtfilt(f, std::span<double>());
    EXPECT_EQ(f.sections[0].s1, 7.0);  // an empty row changes nothing

    // 1 to 3 samples: one causal pass from zero state.
    for (std::size_t n = 1; n <= 3; ++n) {
        std::vector<double> x = signal(n), y = x;
        // The leftover state of 7 must be cleared before the pass. If it were kept, the first
        // output would be b0 * x[0] + 7, which the check on y[0] would catch.
        f.sections[0].s1 = 7.0;
        sos_filtfilt(f, y);
        SosFilter fresh = designed(2, 10.0, std::nullopt, FilterType::LowPass);
        std::vector<double> want(n);
        sos_process(fresh, x, want);
        EXPECT_EQ(y, want);
        EXPECT_EQ(y[0], f.sections[0].b0 * x[0]);
        EXPECT_EQ(f.sections[0].s1, 0.0);
    }
}

// A notch passes 0 Hz unchanged and a high-pass removes it, so 3.25 must come out as 3.25 and as 0
// at every sample. Starting the passes from plain zero state would show a step response at the
// edges.
TEST(ZeroPhase, ConstantRowsHaveNoTransient) {
    std::vector<double> constant(200, 3.25), out(200);
    ASSERT_TRUE(apply_notch(constant, out, 1, 50.0, 250.0, 30.0));
    for (double v : out) EXPECT_NEAR(v, 3.25, 1e-12);
    ASSERT_TRUE(highpass_filtfilt(constant, out, 1, 1.0, 250.0));
    for (double v : out) EXPECT_NEAR(v, 0.0, 1e-12);
}

// Out of place and in place, a bank row and the filter itself, blocks and one call: the same bits.
TEST(ZeroPhase, EveryPathGivesTheSameBits) {
    SosFilter f = designed(3, 1.0, 40.0, FilterType::BandPass);
    const std::vector<double> x = signal(301);
    std::vector<double> whole(x.size());
    sos_process(f, x, whole);

    SosFilter blocks = designed(3, 1.0, 40.0, FilterType::BandPass);
    std::vector<double> pieces = x;
    std::span<double> all(pieces);
    // The blocks hold 100, 1 and 200 samples, 301 in all. State carried from call to call makes
    // the joins invisible, and each block is written over its own input.
    sos_process(blocks, all.first(100), all.first(100));
    sos_process(blocks, all.subspan(100, 1), all.subspan(100, 1));
    sos_process(blocks, all.subspan(101), all.subspan(101));
    EXPECT_EQ(pieces, whole);

    FilterBank bank = build_filter_bank(designed(3, 1.0, 40.0, FilterType::BandPass), 2);
    std::vector<double> two(2 * x.size()), two_out(two.size());
    std::copy(x.begin(), x.end(), two.begin());
    // Both rows hold the same signal, so any state shared between the bank's channels would make
    // the second output differ from the first.
    std::copy(x.begin(), x.end(), two.begin() + static_cast<std::ptrdiff_t>(x.size()));
    ASSERT_TRUE(process_bank(bank, two, two_out, 2));
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), two_out.begin()));
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), two_out.begin() + static_cast<std::ptrdiff_t>(x.size())));

    SosFilter zf = designed(3, 1.0, 40.0, FilterType::BandPass);
    std::vector<double> zero_phase(x.size()), in_place = x;
    sos_filtfilt(zf, x, zero_phase);
    sos_filtfilt(zf, in_place);
    EXPECT_EQ(in_place, zero_phase);
    // The bank still holds state from process_bank, yet the result must equal that of a newly
    // designed filter. Input and output are the same buffer here.
    ASSERT_TRUE(filtfilt_bank(bank, two, two, 2));
    EXPECT_TRUE(std::equal(zero_phase.begin(), zero_phase.end(), two.begin()));
    for (const ChannelState& c : bank.channel_states) {
        for (const SectionState& s : c.states) EXPECT_EQ(s.s1, 0.0);
    }
}

TEST(ZeroPhase, BankRefusesAnotherRowCount) {
    FilterBank bank = build_filter_bank(designed(2, 10.0, std::nullopt, FilterType::LowPass), 3);
    std::vector<double> x(20, 1.0);
    // Twenty samples divide evenly by 2 and by 4, so the row count alone causes these refusals.
    EXPECT_EQ(filtfilt_bank(bank, x, x, 2).error().message(),
              "Invalid parameter: Input channel count 2 != filter count 3");
    EXPECT_EQ(process_bank(bank, x, x, 4).error().message(),
              "Invalid parameter: Input channel count 4 != filter count 3");
    FilterBank empty = build_filter_bank(designed(2, 10.0, std::nullopt, FilterType::LowPass), 0);
    EXPECT_TRUE(empty.channel_states.empty());
    // A bank for zero rows accepts zero rows, whereas filtfilt_channels refuses a channel count of
    // zero.
    EXPECT_TRUE(filtfilt_bank(empty, std::span<const double>(), std::span<double>(), 0));
}

TEST(ZeroPhase, ChannelLayoutChecks) {
    const SosFilter f = designed(2, 10.0, std::nullopt, FilterType::LowPass);
    std::vector<double> x(10, 1.0), out(10);
    EXPECT_EQ(filtfilt_channels(x, out, 0, f).error().message(), "Number of channels must be positive, got 0");
    EXPECT_EQ(filtfilt_channels(x, out, 3, f).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 3 channels");
    // Zero samples divide by any positive channel count, so empty data succeeds.
    EXPECT_TRUE(filtfilt_channels(std::span<const double>(), std::span<double>(), 3, f));
    EXPECT_EQ(highpass_filtfilt(x, out, 3, 1.0, 250.0).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 3 channels");
}

// The checks run from f0 against half the rate, through q, to the rate, and last to the finished
// coefficients. An infinite rate with q = 0 therefore reports q. A NaN fails no range comparison
// and is stopped only by the check on the coefficients, as is the tiny but positive q of 1e-320.
TEST(Notch, ErrorsInTheirOrder) {
    const struct {
        double f0, fs, q;
        const char* message;
    } cases[] = {
        {125.0, 250.0, 30.0, "Invalid parameter: f0 125 must be between 0 and Nyquist (fs/2 = 125)"},
        {0.0, 250.0, 30.0, "Invalid parameter: f0 0 must be between 0 and Nyquist (fs/2 = 125)"},
        {50.0, 0.0, 30.0, "Invalid parameter: f0 50 must be between 0 and Nyquist (fs/2 = 0)"},
        {50.0, -kInf, 30.0, "Invalid parameter: f0 50 must be between 0 and Nyquist (fs/2 = -inf)"},
        {50.0, 250.0, 0.0, "Invalid parameter: q must be > 0"},
        {50.0, kInf, 0.0, "Invalid parameter: q must be > 0"},
        {50.0, kInf, 30.0, "Invalid sampling rate: inf (must be > 0)"},
        {kNaN, 250.0, 30.0, "Invalid parameter: Biquad coefficients must all be finite"},
        {50.0, kNaN, 30.0, "Invalid parameter: Biquad coefficients must all be finite"},
        {50.0, 250.0, kNaN, "Invalid parameter: Biquad coefficients must all be finite"},
        {50.0, 250.0, 1e-320, "Invalid parameter: Biquad coefficients must all be finite"},
    };
    std::vector<double> x = signal(20), out(20);
    for (const auto& c : cases) {
        auto r = apply_notch(x, out, 1, c.f0, c.fs, c.q);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(Notch, SectionAndItsZeros) {
    const SosFilter f = *notch_filter(50.0, 250.0, 30.0);
    ASSERT_EQ(f.sections.size(), 1u);
    EXPECT_EQ(f.ftype, FilterType::BandStop);
    const Biquad& s = f.sections[0];
    EXPECT_EQ(s.b0, s.b2);
    EXPECT_EQ(s.b1, s.a1);
    // Unit gain at 0 Hz and at fs/2.
    EXPECT_NEAR((s.b0 + s.b1 + s.b2) / (1.0 + s.a1 + s.a2), 1.0, 1e-14);
    // At half the rate z^-1 is -1, so the odd coefficients change sign. With b1 equal to a1, both
    // gains are 1 exactly when b0 + b2 equals 1 + a2.
    EXPECT_NEAR((s.b0 - s.b1 + s.b2) / (1.0 - s.a1 + s.a2), 1.0, 1e-14);
}

// The prefilter and the module function's high-pass design the same filter and run the same pass.
TEST(HighpassPrefilter, EqualsHighpassFiltfiltForRowsOfFourOrMore) {
    for (std::size_t n_channels : {1, 3, 5}) {
        // Four samples are the shortest row that gets the zero-phase pass. Lengths 9 and 10 lie on
        // either side of the point where one section's padding of 9 per side fits in full.
        for (std::size_t n : {4, 9, 10, 257}) {
            std::vector<double> x;
            for (std::size_t c = 0; c < n_channels; ++c) {
                // Each channel gets its own phase, so swapped or repeated rows would be noticed.
                const auto row = signal(n, static_cast<double>(c));
                x.insert(x.end(), row.begin(), row.end());
            }
            std::vector<double> a(x.size()), b(x.size());
            ASSERT_TRUE(highpass_prefilter(x, a, n_channels, 0.5, 250.0));
            ASSERT_TRUE(highpass_filtfilt(x, b, n_channels, 0.5, 250.0));
            EXPECT_EQ(a, b) << n_channels << " x " << n;
        }
    }
}

TEST(HighpassPrefilter, ShortRowsAndErrors) {
    std::vector<double> x = signal(6), a(6), b(6);
    // Rows of 3 samples: the prefilter runs one causal pass, highpass_filtfilt copies them.
    ASSERT_TRUE(highpass_prefilter(x, a, 2, 0.5, 250.0));
    // The cutoff of -1 goes unnoticed because rows this short are copied before any design takes
    // place. The ten-sample row further down has the same cutoff refused.
    ASSERT_TRUE(highpass_filtfilt(x, b, 2, -1.0, 250.0));
    EXPECT_EQ(b, x);
    SosFilter f = *design_filter({0.5, std::nullopt, 2, 250.0, FilterType::HighPass});
    // The expected first row comes from a fresh order 2 high-pass run once forward over samples 0
    // to 2.
    std::vector<double> first(3);
    sos_process(f, std::span<const double>(x).first(3), first);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), a.begin()));
    EXPECT_NE(a, x);

    // A design error comes before any look at the samples.
    EXPECT_EQ(highpass_prefilter(x, a, 0, 0.5, 1.0).error().message(),
              "Invalid parameter: cutoff_low 0.5 must be in (0, 0.5)");
    std::vector<double> ten = signal(10), out(10);
    EXPECT_EQ(highpass_filtfilt(ten, out, 1, -1.0, 250.0).error().message(),
              "Invalid parameter: cutoff_low -1 must be in (0, 125)");
    EXPECT_EQ(highpass_filtfilt(ten, out, 1, 1.0, 0.0).error().message(), "Invalid sampling rate: 0 (must be > 0)");
}

}  // namespace
}  // namespace tessal::dsp
