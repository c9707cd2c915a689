/*
 * Checks Butterworth design from specification to second-order sections, along with the helpers
 * for conjugate pairing, coefficient normalisation, type names and single-sample filtering. Most
 * design tests compare coefficients with closed forms or evaluate the cascade on the unit circle,
 * where the gain at a chosen frequency is known in advance. Expected band centres are computed
 * from pre-warped edges, because the bilinear transform bends the frequency axis. Exact
 * comparisons mark values that must come out bit for bit; the others allow for rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <vector>

#include "filter.hpp"

namespace tessal {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using std::nullopt;
using T = FilterType;

// A refused specification is recorded as a test failure and yields a filter without sections, so
// callers assert the section count before they index into it.
SosFilter design(std::uint64_t order, double fs, std::optional<double> low, std::optional<double> high, T type) {
    auto r = design_butter(FilterSpec{low, high, order, fs, type});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : SosFilter{};
}

// Multiplies the sections' transfer functions at one point of the unit circle. The angle omega is
// in radians per sample, so 0 is 0 Hz and pi is half the sampling rate. The leading denominator
// coefficient is taken as 1, which holds for normalised sections.
std::complex<double> response(const SosFilter& f, double omega) {
    const std::complex<double> z = std::polar(1.0, -omega);  // z^-1
    std::complex<double> h = 1.0;
    for (const Biquad& s : f.sections) h *= (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
    return h;
}

// Several cases break more than one rule on purpose, so the message shows which check runs first.
// An order of 1001 with a rate of -1 must report the order, and cutoffs of -1 and 300 must report
// the lower one. The second case also has a bad order and rate, yet the unwanted cutoff_high is
// reported. Both ends of the cutoff range are excluded: at 250 Hz, 125 itself is refused.
TEST(FilterDesign, ErrorsInTheirOrder) {
    const struct {
        bool validate;
        FilterSpec spec;
        const char* message;
    } cases[] = {
        {true,
         {10.0, nullopt, 2, 250.0, T::BandPass},
         "Invalid parameter: BandPass filter requires both cutoff_low and cutoff_high"},
        {true,
         {1.0, 20.0, 0, -1.0, T::HighPass},
         "Invalid parameter: HighPass filter does not accept cutoff_high; use cutoff() or cutoff_low() only"},
        {false, {10.0, nullopt, 0, -1.0, T::LowPass}, "Invalid parameter: Order must be > 0"},
        {false, {10.0, nullopt, 1001, -1.0, T::LowPass}, "Invalid parameter: Order 1001 must be <= 1000"},
        {false, {10.0, nullopt, 2, -250.0, T::LowPass}, "Invalid sampling rate: -250 (must be > 0)"},
        {false, {10.0, nullopt, 2, 0.0, T::LowPass}, "Invalid sampling rate: 0 (must be > 0)"},
        {false, {10.0, nullopt, 2, kInf, T::LowPass}, "Invalid sampling rate: inf (must be > 0)"},
        {false, {10.0, nullopt, 2, kNaN, T::LowPass}, "Invalid sampling rate: NaN (must be > 0)"},
        {false, {200.0, nullopt, 2, 250.0, T::LowPass}, "Invalid parameter: cutoff_low 200 must be in (0, 125)"},
        {false, {125.0, nullopt, 2, 250.0, T::LowPass}, "Invalid parameter: cutoff_low 125 must be in (0, 125)"},
        {false, {kNaN, nullopt, 2, 250.0, T::LowPass}, "Invalid parameter: cutoff_low NaN must be in (0, 125)"},
        {false, {-1.0, 300.0, 2, 250.0, T::BandPass}, "Invalid parameter: cutoff_low -1 must be in (0, 125)"},
        {false, {30.0, 200.0, 2, 250.0, T::LowPass}, "Invalid parameter: cutoff_high 200 must be in (0, 125)"},
        {false, {30.0, 20.0, 2, 250.0, T::LowPass}, "Invalid parameter: cutoff_low 30 must be < cutoff_high 20"},
        {false, {40.0, 10.0, 2, 250.0, T::BandPass}, "Invalid parameter: cutoff_low 40 must be < cutoff_high 10"},
        {false, {10.0, 10.0, 2, 250.0, T::BandStop}, "Invalid parameter: cutoff_low 10 must be < cutoff_high 10"},
        {false,
         {10.0, nullopt, 2, 250.0, T::BandStop},
         "Invalid parameter: BandStop filter requires both cutoff_low and cutoff_high"},
        {false,
         {nullopt, 20.0, 2, 250.0, T::BandPass},
         "Invalid parameter: BandPass filter requires both cutoff_low and cutoff_high"},
        {false, {nullopt, nullopt, 2, 250.0, T::LowPass}, "Invalid parameter: LowPass filter requires cutoff_low"},
        {false, {nullopt, 60.0, 2, 250.0, T::HighPass}, "Invalid parameter: HighPass filter requires cutoff_low"},
        // The response at the reference frequency overflows: the gain would silence every input.
        {false,
         {0.01, nullopt, 200, 250.0, T::LowPass},
         "Invalid parameter: design_butter: bilinear transform produced non-finite gain (cutoffs likely too close to "
         "0 or Nyquist for order 200)"},
    };
    for (const auto& c : cases) {
        // The flag picks the entry point: design_filter adds the check that the cutoffs suit the
        // type, while design_butter starts with the order.
        auto r = c.validate ? design_filter(c.spec) : design_butter(c.spec);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(FilterDesign, OrderCapAdmitsOrdersUpToIt) {
    // At a quarter of the rate the poles stay clear of the unit circle even at the cap.
    const SosFilter f = design(kMaxFilterOrder, 250.0, 62.5, nullopt, T::LowPass);
    // Each section holds two poles, so order 1000 gives 500 sections.
    ASSERT_EQ(f.sections.size(), kMaxFilterOrder / 2);
    EXPECT_NEAR(std::abs(response(f, 0.0)), 1.0, 1e-9);
    // A Butterworth filter has gain sqrt(1/2) at its cutoff whatever the order. Here the cutoff is
    // 2 pi * 62.5 / 250 = pi / 2 radians per sample.
    EXPECT_NEAR(std::abs(response(f, kPi / 2)), std::sqrt(0.5), 1e-9);
}

TEST(FilterDesign, ValidatingEntryPassesOtherwiseUnchanged) {
    const FilterSpec spec{30.0, nullopt, 4, 250.0, T::LowPass};
    auto a = design_filter(spec);
    auto b = design_butter(spec);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->sections.size(), b->sections.size());
    for (std::size_t i = 0; i < a->sections.size(); ++i) EXPECT_EQ(a->sections[i].b0, b->sections[i].b0);
    // A cutoff_high of a single-cutoff type is range-checked by design_butter and then ignored.
    auto with_high = design_butter({30.0, 60.0, 4, 250.0, T::LowPass});
    ASSERT_TRUE(with_high);
    // The unused cutoff_high of 60 must not leak into the poles, so the second section's last
    // coefficient has to match the plain low-pass exactly.
    EXPECT_EQ(with_high->sections[1].a2, b->sections[1].a2);
}

// At a quarter of the sampling rate the pre-warped cutoff is tan(pi / 4) = 1, which reduces the
// coefficients to short closed forms. For order 2, b0 is 1 / (2 + sqrt(2)), about 0.293, a1
// vanishes and a2 is about 0.172.
TEST(FilterDesign, QuarterRateLowPass) {
    const SosFilter two = design(2, 250.0, 62.5, nullopt, T::LowPass);
    ASSERT_EQ(two.sections.size(), 1u);
    const Biquad& s = two.sections[0];
    const double b0 = 1.0 / (2.0 + std::sqrt(2.0));
    EXPECT_NEAR(s.b0, b0, 1e-15);
    EXPECT_NEAR(s.b2, b0, 1e-15);
    EXPECT_NEAR(s.b1, 2.0 * b0, 1e-15);
    EXPECT_NEAR(s.a1, 0.0, 1e-15);
    EXPECT_NEAR(s.a2, (2.0 - std::sqrt(2.0)) / (2.0 + std::sqrt(2.0)), 1e-15);
    EXPECT_EQ(s.s1, 0.0);
    EXPECT_EQ(s.s2, 0.0);

    // With the same cutoff, order 1 becomes (1 + z^-1) / 2. Its section is still a biquad, with
    // the second-order coefficients exactly zero.
    const SosFilter one = design(1, 250.0, 62.5, nullopt, T::LowPass);
    ASSERT_EQ(one.sections.size(), 1u);
    EXPECT_NEAR(one.sections[0].b0, 0.5, 1e-15);
    EXPECT_NEAR(one.sections[0].b1, 0.5, 1e-15);
    EXPECT_NEAR(one.sections[0].a1, 0.0, 1e-15);
    EXPECT_EQ(one.sections[0].b2, 0.0);
    EXPECT_EQ(one.sections[0].a2, 0.0);
}

TEST(FilterDesign, OddHighPassStartsWithItsFirstOrderSection) {
    const SosFilter f = design(3, 250.0, 1.0, nullopt, T::HighPass);
    ASSERT_EQ(f.sections.size(), 2u);
    const Biquad& first = f.sections[0];
    // A high-pass has its zeros at z = 1, so the first-order numerator is b0 * (1 - z^-1). The
    // overall gain sits in this section.
    EXPECT_EQ(first.b1, -first.b0);
    EXPECT_EQ(first.b2, 0.0);
    EXPECT_EQ(first.a2, 0.0);
    const Biquad& second = f.sections[1];
    // The later section keeps the unscaled numerator (1 - z^-1)^2, which is 1, -2, 1. Exact
    // equality holds because no gain is multiplied into it.
    EXPECT_EQ(second.b0, 1.0);
    EXPECT_EQ(second.b1, -2.0);
    EXPECT_EQ(second.b2, 1.0);
}

TEST(FilterDesign, NarrowBandStopSections) {
    const SosFilter f = design(2, 250.0, 48.0, 52.0, T::BandStop);
    ASSERT_EQ(f.sections.size(), 2u);
    const double w_lo = std::tan(kPi * 48.0 / 250.0), w_hi = std::tan(kPi * 52.0 / 250.0);
    // The notch centre is the geometric mean of the pre-warped edges, mapped back to an angle. For
    // 48 and 52 Hz it lies just under 50 Hz, so comparing with exactly 50 Hz would miss the
    // tolerance.
    const double omega0 = 2.0 * std::atan(std::sqrt(w_lo * w_hi));
    for (const Biquad& s : f.sections) {
        // A zero pair at angles +omega0 and -omega0 gives the numerator 1 - 2 cos(omega0) z^-1 +
        // z^-2. Dividing by b0 removes the gain, which only the first section carries.
        EXPECT_NEAR(s.b1 / s.b0, -2.0 * std::cos(omega0), 1e-12);
        EXPECT_NEAR(s.b2 / s.b0, 1.0, 1e-12);
    }
    EXPECT_EQ(f.sections[1].b0, 1.0);
    EXPECT_NEAR(f.sections[1].b2, 1.0, 1e-15);
}

TEST(FilterDesign, UnitGainAtTheReferenceFrequency) {
    // Running through orders 1 to 8 covers both odd and even section layouts. The gain is measured
    // where each type should pass fully: 0 Hz for low-pass and band-stop, half the rate for
    // high-pass, and the band centre for band-pass.
    for (std::uint64_t order = 1; order <= 8; ++order) {
        EXPECT_NEAR(std::abs(response(design(order, 250.0, 30.0, nullopt, T::LowPass), 0.0)), 1.0, 1e-12);
        EXPECT_NEAR(std::abs(response(design(order, 250.0, 1.0, nullopt, T::HighPass), kPi)), 1.0, 1e-12);
        EXPECT_NEAR(std::abs(response(design(order, 250.0, 1.0, 40.0, T::BandStop), 0.0)), 1.0, 1e-12);
        // The band-pass centre also comes from the pre-warped edges: for 8 to 12 Hz it is about
        // 9.8 Hz, not the midpoint 10.
        const double w_lo = std::tan(kPi * 8.0 / 250.0), w_hi = std::tan(kPi * 12.0 / 250.0);
        const double omega0 = 2.0 * std::atan(std::sqrt(w_lo * w_hi));
        EXPECT_NEAR(std::abs(response(design(order, 250.0, 8.0, 12.0, T::BandPass), omega0)), 1.0, 1e-12);
    }
}

// Odd-order wide band-stops: the two real poles share one biquad with a conjugate zero pair, so the
// sections are real, one per prototype pole, and the response is a Butterworth band-stop's.
TEST(FilterDesign, OddWideBandStopKeepsItsZerosOnTheUnitCircle) {
    for (std::uint64_t order : {3, 5, 7, 9}) {
        const SosFilter f = design(order, 250.0, 1.0, 40.0, T::BandStop);
        // A band-stop doubles the prototype's poles, so order 3 has six poles and fills three
        // biquads.
        ASSERT_EQ(f.sections.size(), order);
        const double w_lo = std::tan(kPi * 1.0 / 250.0), w_hi = std::tan(kPi * 40.0 / 250.0);
        const double omega0 = 2.0 * std::atan(std::sqrt(w_lo * w_hi));
        for (const Biquad& s : f.sections) {
            EXPECT_NEAR(s.b1 / s.b0, -2.0 * std::cos(omega0), 1e-12);
            EXPECT_NEAR(s.b2 / s.b0, 1.0, 1e-12);
        }
        EXPECT_NEAR(std::abs(response(f, 0.0)), 1.0, 1e-12);
        EXPECT_NEAR(std::abs(response(f, kPi)), 1.0, 1e-9);
        EXPECT_NEAR(std::abs(response(f, omega0)), 0.0, 1e-9);
    }
    // Butterworth magnitude at 20 Hz for order 3 (|H| = 1 / sqrt(1 + (w bw / (w^2 - W))^2n) in
    // pre-warped frequencies), against about 12.6 from first-order sections with real-part zeros.
    const SosFilter f = design(3, 250.0, 1.0, 40.0, T::BandStop);
    const double w_lo = std::tan(kPi * 1.0 / 250.0), w_hi = std::tan(kPi * 40.0 / 250.0);
    const double w = std::tan(kPi * 20.0 / 250.0);
    const double ratio = (w * (w_hi - w_lo)) / (w * w - w_lo * w_hi);
    // The exponent 6 is 2n for order 3. The ratio at 20 Hz is about 2.34, so the expected
    // magnitude is about 0.078, deep inside the stop band.
    const double expected = 1.0 / std::sqrt(1.0 + std::pow(ratio, 6.0));
    EXPECT_NEAR(std::abs(response(f, 2.0 * kPi * 20.0 / 250.0)), expected, 1e-12);
}

TEST(FilterDesign, BiquadFromCoefficients) {
    EXPECT_EQ(biquad_from_coeffs(1, 2, 3, 1e-16, 0, 0).error().message(),
              "Invalid parameter: Biquad denominator a0 is too close to zero");
    // This input breaks both rules, an infinite b1 and a tiny a0, and shows that finiteness is
    // tested before the size of a0.
    EXPECT_EQ(biquad_from_coeffs(1, kInf, 3, 1e-16, 0, 0).error().message(),
              "Invalid parameter: Biquad coefficients must all be finite");
    EXPECT_EQ(biquad_from_coeffs(1, 2, 3, 4, 5, kNaN).error().message(),
              "Invalid parameter: Biquad coefficients must all be finite");
    auto s = biquad_from_coeffs(1, 2, 3, 4, 5, 6);
    ASSERT_TRUE(s);
    // The arguments are b0, b1, b2, a0, a1, a2, and the result is scaled so that a0 becomes 1.
    // With a0 = 4 the factor 0.25 is exact, giving b0 = 0.25 and a2 = 1.5.
    EXPECT_EQ(s->b0, 1 * 0.25);
    EXPECT_EQ(s->a2, 6 * 0.25);
    // Normalised by multiplying with the reciprocal, not by dividing.
    auto third = biquad_from_coeffs(1, 0, 0, 3, 0, 0);
    EXPECT_EQ(third->b0, 1.0 * (1.0 / 3.0));
}

TEST(FilterDesign, PairConjugates) {
    using C = std::complex<double>;
    const double r = -0.5, v = 0.25;
    // Two identical pairs tie on the real part. Sorting by imaginary part alone would leave both
    // negative values first, so the result must alternate them with their conjugates.
    const std::vector<C> ties = {{r, -v}, {r, -v}, {r, v}, {r, v}};
    const std::vector<C> want = {{r, -v}, {r, v}, {r, -v}, {r, v}};
    EXPECT_EQ(pair_conjugates(ties), want);
    const std::vector<C> mixed = {{0.3, 0.4}, {-0.2, 0.0}, {0.3, -0.4}, {0.1, 0.0}};
    // Real values come out ahead of the complex pair, and within the pair the negative imaginary
    // part leads.
    const std::vector<C> paired = {{-0.2, 0.0}, {0.1, 0.0}, {0.3, -0.4}, {0.3, 0.4}};
    EXPECT_EQ(pair_conjugates(mixed), paired);
    EXPECT_TRUE(pair_conjugates(std::vector<C>{}).empty());
    EXPECT_EQ(pair_conjugates(std::vector<C>{{1.0, 2.0}}), (std::vector<C>{{1.0, 2.0}}));
    // An incomparable real part falls back on the imaginary part and keeps the sort stable.
    const std::vector<C> with_nan = {{kNaN, 1e-12}, {0.5, 0.0}};
    // Only the size is compared, because NaN is unequal to itself and a comparison of the values
    // would fail even for the right result.
    EXPECT_EQ(pair_conjugates(with_nan).size(), 2u);
}

TEST(FilterDesign, FilterTypeTexts) {
    EXPECT_EQ(parse_filter_type("BandPass"), T::BandPass);
    EXPECT_EQ(parse_filter_type("BANDSTOP"), T::BandStop);
    EXPECT_EQ(parse_filter_type("lowpass"), T::LowPass);
    EXPECT_EQ(parse_filter_type("HighPass"), T::HighPass);
    // Letter case is ignored, but spaces and separators are neither trimmed nor skipped.
    for (const char* refused : {"band_pass", " bandpass", "bandpass ", "band-pass", "", "notch", "low pass"}) {
        EXPECT_FALSE(parse_filter_type(refused).has_value()) << refused;
    }
    EXPECT_EQ(filter_type_name(T::LowPass), "LowPass");
    EXPECT_EQ(filter_type_name(T::BandStop), "BandStop");
}

// The sections run in series, each one's output feeding the next, and two state values per section
// carry over to the next sample. The chosen coefficients are mostly binary fractions, so exact
// comparison works.
TEST(FilterDesign, BiquadStepRecurrence) {
    std::vector<Biquad> sections(2);
    sections[0] = {0.5, 0.25, 0.125, -0.5, 0.25, 0.0, 0.0};
    sections[1] = {1.0, -1.0, 0.0, 0.1, 0.0, 0.0, 0.0};
    const double y0 = biquad_step(sections, 1.0);
    // Section 1: y = 0.5; s1 = 0.25 + 0.25 = 0.5; s2 = 0.125 - 0.125 = 0; section 2: y = 0.5, s1 = -0.5 - 0.05.
    EXPECT_EQ(y0, 0.5);
    EXPECT_EQ(sections[0].s1, 0.5);
    EXPECT_EQ(sections[0].s2, 0.0);
    EXPECT_EQ(sections[1].s1, -0.5 - 0.1 * 0.5);
    // With no sections the cascade is the identity and returns its input.
    EXPECT_EQ(biquad_step(std::span<Biquad>(), 3.5), 3.5);
}

}  // namespace
}  // namespace tessal
