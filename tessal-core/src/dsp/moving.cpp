/*
 * Runs three exponential filters over a single row or over a row-major matrix of channels. The row
 * functions are plain recurrences: each step needs the state left by the one before, so a row is
 * walked from its start and cannot be split. The matrix forms go through per_row, which checks
 * shape and alpha and then lets the pool hand blocks of rows to moving_rows; a block of one row
 * comes back to the row functions here.
 */
#include "moving.hpp"

#include <cmath>

#include "../pool.hpp"
#include "../sample_matrix.hpp"
#include "../simd/vectors.hpp"
#include "moving_rows.hpp"

namespace tessal::dsp {

namespace {

// Written so that NaN fails too.
Result<void> check_alpha(double alpha) {
    if (!(alpha > 0.0 && alpha <= 1.0)) return invalid_parameter("alpha must be in (0, 1]");
    return {};
}

// Every row through the filter, a few rows side by side per task. alpha is checked once: every row
// would fail with the same error.
Result<void> per_row(MovingFilter filter, std::span<const double> in, std::span<double> out, std::size_t n_channels,
                     double alpha) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (auto ok = check_alpha(alpha); !ok) return ok;
    const std::size_t n = *n_samples;
    // Decided once from the size of the whole matrix, not per block, so that every task stores its
    // rows the same way.
    const bool streaming = simd::streams_output(in.data(), out.data(), in.size());
    return pool::for_each_row_block_with(
        n_channels, pool::Spread::FromThreshold, moving_blocks(), [] { return std::vector<double>{}; },
        [&](std::vector<double>& stage, std::size_t begin, std::size_t end) {
            moving_rows(filter, in.data() + begin * n, out.data() + begin * n, n, end - begin, alpha, stage, streaming);
        });
}

}  // namespace

// Each sample is read before its output is written, so `in` and `out` may alias.
Result<void> ema_row(std::span<const double> in, std::span<double> out, double alpha) {
    if (auto ok = check_alpha(alpha); !ok) return ok;
    if (in.empty()) return {};
    const double beta = 1.0 - alpha;
    double y = in[0];
    out[0] = y;
    for (std::size_t i = 1; i < in.size(); ++i) {
        y = beta * y + alpha * in[i];
        out[i] = y;
    }
    return {};
}

Result<void> ewmd_row(std::span<const double> in, std::span<double> out, double alpha) {
    if (auto ok = check_alpha(alpha); !ok) return ok;
    if (in.empty()) return {};
    const double beta = 1.0 - alpha;
    double m = in[0];
    // Zero for a finite first sample but NaN for an infinite or NaN one, which a literal 0.0 would
    // hide.
    out[0] = in[0] - in[0];
    for (std::size_t i = 1; i < in.size(); ++i) {
        const double x = in[i];
        m = beta * m + alpha * x;
        out[i] = x - m;
    }
    return {};
}

Result<void> ewms_row(std::span<const double> in, std::span<double> out, double alpha) {
    if (auto ok = check_alpha(alpha); !ok) return ok;
    if (in.empty()) return {};
    const double beta = 1.0 - alpha;
    double m = in[0];
    double v = 0.0;
    out[0] = 0.0;
    for (std::size_t i = 1; i < in.size(); ++i) {
        const double x = in[i];
        m = beta * m + alpha * x;
        // The deviation is from the mean already updated with x. With alpha = 0.5 and samples 2,
        // 4: m = 3, d = 1, v = 0.5, and the output is about 1.414.
        const double d = x - m;
        v = beta * v + alpha * (d * d);
        // The 1e-9 makes a stretch where d and v are both 0 give 0 rather than NaN.
        out[i] = d / (std::sqrt(v) + 1e-9);
    }
    return {};
}

Result<void> ema(std::span<const double> in, std::span<double> out, std::size_t n_channels, double alpha) {
    return per_row(MovingFilter::Ema, in, out, n_channels, alpha);
}

Result<void> ewmd(std::span<const double> in, std::span<double> out, std::size_t n_channels, double alpha) {
    return per_row(MovingFilter::Ewmd, in, out, n_channels, alpha);
}

Result<void> ewms(std::span<const double> in, std::span<double> out, std::size_t n_channels, double alpha) {
    return per_row(MovingFilter::Ewms, in, out, n_channels, alpha);
}

}  // namespace tessal::dsp
