#pragma once
// Butterworth IIR design as cascades of second-order sections (bilinear transform of the analog
// prototype with pre-warped cutoffs), and the per-sample section recurrence that every filtering
// loop of the module runs.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"

namespace tessal {

enum class FilterType : std::uint8_t { LowPass = 0, HighPass = 1, BandPass = 2, BandStop = 3 };

// "LowPass", "HighPass", "BandPass", "BandStop".
std::string_view filter_type_name(FilterType type);
// "lowpass", "highpass", "bandpass" or "bandstop" in any letter case; nothing for any other text.
std::optional<FilterType> parse_filter_type(std::string_view text);

// Orders above this are refused: the design's pairing of roots is quadratic in the order, and no
// Butterworth design of that size is numerically meaningful in double precision.
inline constexpr std::uint64_t kMaxFilterOrder = 1000;

struct FilterSpec {
    std::optional<double> cutoff_low;   // Hz: the cutoff of a low- or high-pass, the lower band edge
    std::optional<double> cutoff_high;  // Hz: the upper band edge
    std::uint64_t order = 0;            // of the prototype; a band filter has twice as many poles
    double fs = 0.0;                    // Hz
    FilterType ftype = FilterType::LowPass;
};

// One second-order section, a0 normalised to 1, with its transposed-direct-form-II state:
// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). A first-order section has b2 = a2 = 0.
struct Biquad {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;
};

// The recurrence of one section for one sample. Every filtering path (single filter, bank, sample by
// sample or in blocks) goes through this one function, so all of them give the same bits.
inline double section_step(double b0, double b1, double b2, double a1, double a2, double& s1, double& s2, double x) {
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
}

// Runs one sample through the sections in order; with no sections the sample comes back unchanged.
inline double biquad_step(std::span<Biquad> sections, double x) {
    for (Biquad& s : sections) x = section_step(s.b0, s.b1, s.b2, s.a1, s.a2, s.s1, s.s2, x);
    return x;
}

// A designed filter: the sections (the first carries the overall gain), a work buffer that the
// zero-phase pass keeps between calls, and the type it was designed for.
struct SosFilter {
    std::vector<Biquad> sections;
    Buffer scratch;
    FilterType ftype = FilterType::LowPass;

    void reset() {
        for (Biquad& s : sections) s.s1 = s.s2 = 0.0;
    }
};

// The validating entry: band types need both cutoffs, single-cutoff types refuse cutoff_high.
Result<SosFilter> design_filter(const FilterSpec& spec);
// The design itself, with its own range checks.
Result<SosFilter> design_butter(const FilterSpec& spec);

// Reorders roots so that each complex root is followed by its conjugate partner: a stable sort by
// real part (ties and incomparable values by imaginary part), then a greedy nearest-conjugate walk.
std::vector<std::complex<double>> pair_conjugates(std::span<const std::complex<double>> roots);

// A section normalised by a0, with zero state.
Result<Biquad> biquad_from_coeffs(double b0, double b1, double b2, double a0, double a1, double a2);

}  // namespace tessal
