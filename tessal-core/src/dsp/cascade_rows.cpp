#include "cascade_rows.hpp"

#include <algorithm>
#include <cmath>

#include "../simd/path.hpp"
#include "../simd/vectors.hpp"

namespace tessal::dsp {

namespace {

// A section's coefficients with the constants of its steady-state start: for a constant input v the
// states are v * c1 and v * c2, and v * g goes on to the next section.
struct SectionConstants {
    double b0, b1, b2, a1, a2;
    double g, c1, c2;
};

// Time steps staged at once; a chunk of every lane stays in the first-level cache.
constexpr std::size_t kChunk = 128;
// Vectors of lanes advanced together: enough independent chains to keep the multipliers busy.
constexpr std::size_t kMaxVectors = 4;

}  // namespace

namespace {

namespace sse2_lanes {
using V = simd::Sse2;
#include "../simd/lanes.inl"
// After the lanes it is written in.
#include "cascade_rows.inl"
}  // namespace sse2_lanes

TESSAL_AVX2_BEGIN
namespace avx2_lanes {
using V = simd::Avx2;
#include "../simd/lanes.inl"
// After the lanes it is written in.
#include "cascade_rows.inl"
}  // namespace avx2_lanes
TESSAL_AVX2_END

}  // namespace

namespace {

std::vector<SectionConstants> constants_of(std::span<const SectionCoefficients> coefficients) {
    std::vector<SectionConstants> sections;
    sections.reserve(coefficients.size());
    for (const SectionCoefficients& c : coefficients) {
        const double d = 1.0 + c.a1 + c.a2;
        const double g = std::abs(d) > 1e-15 ? (c.b0 + c.b1 + c.b2) / d : 0.0;
        sections.push_back({c.b0, c.b1, c.b2, c.a1, c.a2, g, g - c.b0, c.b2 - c.a2 * g});
    }
    return sections;
}

// Rows of 1 to 3 samples: one causal pass from zero state, row after row.
void short_rows(std::span<const SectionCoefficients> coefficients, const double* in, double* out, std::size_t n,
                std::size_t n_rows) {
    std::vector<SectionState> states(coefficients.size());
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::fill(states.begin(), states.end(), SectionState{});
        for (std::size_t i = 0; i < n; ++i) {
            double x = in[r * n + i];
            for (std::size_t k = 0; k < coefficients.size(); ++k) {
                const SectionCoefficients& c = coefficients[k];
                x = section_step(c.b0, c.b1, c.b2, c.a1, c.a2, states[k].s1, states[k].s2, x);
            }
            out[r * n + i] = x;
        }
    }
}

}  // namespace

pool::Blocks cascade_blocks() {
    const std::size_t width = simd::active_path() == simd::Path::Avx2 ? simd::Avx2::kWidth : simd::Sse2::kWidth;
    return {kMaxVectors * width, width};
}

void zero_phase_rows(std::span<const SectionCoefficients> coefficients, std::size_t pad_sections, const double* in,
                     double* out, std::size_t n, std::size_t n_rows, CascadeWorkspace& workspace, bool streaming) {
    if (n == 0 || n_rows == 0) return;
    if (n <= 3) return short_rows(coefficients, in, out, n, n_rows);
    const std::size_t p = std::min(n - 1, 9 * std::max<std::size_t>(pad_sections, 1));
    const std::vector<SectionConstants> sections = constants_of(coefficients);
    if (simd::active_path() == simd::Path::Avx2) {
        avx2_lanes::zero_phase_lanes(sections.data(), sections.size(), p, in, out, n, n_rows, workspace, streaming);
    } else {
        sse2_lanes::zero_phase_lanes(sections.data(), sections.size(), p, in, out, n, n_rows, workspace, streaming);
    }
}

void causal_rows(std::span<const SectionCoefficients> coefficients, SectionState* const* states, const double* in,
                 double* out, std::size_t n, std::size_t n_rows, CascadeWorkspace& workspace, bool streaming) {
    if (n == 0 || n_rows == 0) return;
    const std::vector<SectionConstants> sections = constants_of(coefficients);
    if (simd::active_path() == simd::Path::Avx2) {
        avx2_lanes::causal_lanes(sections.data(), sections.size(), states, in, out, n, n_rows, workspace, streaming);
    } else {
        sse2_lanes::causal_lanes(sections.data(), sections.size(), states, in, out, n, n_rows, workspace, streaming);
    }
}

}  // namespace tessal::dsp
