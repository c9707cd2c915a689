#include "moving_rows.hpp"

#include <algorithm>
#include <span>

#include "../simd/path.hpp"
#include "../simd/vectors.hpp"
#include "moving.hpp"

namespace tessal::dsp {

namespace {

// Samples staged at once; a chunk of every lane stays in the first-level cache.
constexpr std::size_t kChunk = 128;
// Vectors of lanes advanced together: enough independent recurrences to hide their latency.
constexpr std::size_t kMaxVectors = 4;

namespace sse2_lanes {
using V = simd::Sse2;
#include "../simd/lanes.inl"
// After the lanes it is written in.
#include "moving_rows.inl"
}  // namespace sse2_lanes

TESSAL_AVX2_BEGIN
namespace avx2_lanes {
using V = simd::Avx2;
#include "../simd/lanes.inl"
// After the lanes it is written in.
#include "moving_rows.inl"
}  // namespace avx2_lanes
TESSAL_AVX2_END

}  // namespace

pool::Blocks moving_blocks() {
    const std::size_t width = simd::active_path() == simd::Path::Avx2 ? simd::Avx2::kWidth : simd::Sse2::kWidth;
    return {kMaxVectors * width, width};
}

void moving_rows(MovingFilter filter, const double* in, double* out, std::size_t n, std::size_t n_rows, double alpha,
                 std::vector<double>& stage, bool streaming) {
    if (n == 0 || n_rows == 0) return;
    // A single row gains nothing from lanes of its own.
    if (n_rows == 1) {
        const std::span<const double> row(in, n);
        const std::span<double> to(out, n);
        switch (filter) {
        case MovingFilter::Ema: (void)ema_row(row, to, alpha); return;
        case MovingFilter::Ewmd: (void)ewmd_row(row, to, alpha); return;
        case MovingFilter::Ewms: (void)ewms_row(row, to, alpha); return;
        }
    }
    if (simd::active_path() == simd::Path::Avx2) {
        avx2_lanes::moving_filter_lanes(filter, in, out, n, n_rows, alpha, stage, streaming);
    } else {
        sse2_lanes::moving_filter_lanes(filter, in, out, n, n_rows, alpha, stage, streaming);
    }
}

}  // namespace tessal::dsp
