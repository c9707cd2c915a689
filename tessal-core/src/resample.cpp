#include "resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "pool.hpp"
#include "sample_matrix.hpp"
#include "text.hpp"

namespace tessal {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The row arithmetic runs in signed 64 bits: the tap count, the centre J and n * up + J must fit.
constexpr std::uint64_t kMaxFactor = (kMaxI64 - 1) / 20;

}  // namespace

std::int64_t saturating_i64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (value < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::vector<double> design_resample_fir(std::uint64_t up, std::uint64_t down) {
    const std::uint64_t m = std::max(up, down);
    const double M = static_cast<double>(20 * m);
    const double inv_m = 1.0 / static_cast<double>(m);
    const double half = 0.5 * M;
    const double scale = static_cast<double>(up);
    std::vector<double> taps(20 * m + 1);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        const double t = (static_cast<double>(i) - half) * inv_m;
        double s = 1.0;
        if (std::abs(t) >= 1e-9) {
            const double a = t * kPi;
            s = std::sin(a) / a;
        }
        const double window = std::cos((static_cast<double>(i) * kTwoPi) / M) * -0.46 + 0.54;
        taps[i] = (window * (s * inv_m)) * scale;
    }
    return taps;
}

Result<ResampleFilter> make_resample_filter(std::uint64_t up, std::uint64_t down) {
    if (up == 0 || down == 0) return invalid_parameter("Resampling factors must be > 0");
    const std::uint64_t divisor = std::gcd(up, down);
    ResampleFilter filter;
    filter.up = up / divisor;
    filter.down = down / divisor;
    if (filter.up == 1 && filter.down == 1) return filter;
    const std::uint64_t m = std::max(filter.up, filter.down);
    if (m > kMaxFactor) {
        return invalid_parameter(cat("Resampling factors too large: max(up, down) = ", m, " after reduction needs ",
                                     "more filter taps than 64-bit sizes hold"));
    }
    filter.taps = design_resample_fir(filter.up, filter.down);
    return filter;
}

std::uint64_t resampled_length(std::uint64_t n, std::uint64_t up, std::uint64_t down) {
    const std::uint64_t product = n * up;
    return product / down + (product % down != 0 ? 1 : 0);
}

Result<std::uint64_t> output_row_length(const ResampleFilter& filter, std::uint64_t n_samples,
                                        std::uint64_t n_channels) {
    const std::uint64_t centre = filter.taps.empty() ? 0 : (filter.taps.size() - 1) / 2;
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(n_samples, filter.up, &product) || product > kMaxI64 - centre) {
        return invalid_parameter(cat("Resampling output too large: ", n_samples, " samples times up = ", filter.up,
                                     " exceed the 64-bit range"));
    }
    const std::uint64_t n_out = resampled_length(n_samples, filter.up, filter.down);
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(n_channels, n_out, &total)) {
        return invalid_parameter(cat("Resampling output too large: ", n_channels, " channels of ", n_out,
                                     " samples exceed the 64-bit range"));
    }
    return n_out;
}

void resample_row(std::span<const double> x, std::span<const double> taps, std::uint64_t up, std::uint64_t down,
                  std::span<double> y) {
    const auto length = static_cast<std::int64_t>(taps.size());
    const std::int64_t J = (length - 1) / 2;
    const auto n = static_cast<std::int64_t>(x.size());
    const auto step_in = static_cast<std::int64_t>(up);
    const auto step_out = static_cast<std::int64_t>(down);
    const double up_f = static_cast<double>(up);
    for (std::size_t k = 0; k < y.size(); ++k) {
        const std::int64_t c = static_cast<std::int64_t>(k) * step_out;
        const std::int64_t lo = saturating_i64(std::ceil(static_cast<double>(c - J) / up_f));
        const std::int64_t hi = saturating_i64(std::floor(static_cast<double>(c + J) / up_f));
        // The zeros outside the row add nothing to a sum that starts at +0.0, so only the row's own
        // samples are visited, in the same ascending order.
        double sum = 0.0;
        for (std::int64_t i = std::max<std::int64_t>(lo, 0); i <= std::min(hi, n - 1); ++i) {
            const std::int64_t d = c - i * step_in;
            if (d < -J || d > J || J + d >= length) continue;
            sum = sum + x[static_cast<std::size_t>(i)] * taps[static_cast<std::size_t>(J + d)];
        }
        y[k] = sum;
    }
}

Result<Buffer> resample_with(const ResampleFilter& filter, std::span<const double> samples, std::size_t n_channels) {
    auto n_samples = samples_per_channel(samples.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (filter.up == 1 && filter.down == 1) return Buffer(samples.begin(), samples.end());

    auto n_out = output_row_length(filter, *n_samples, n_channels);
    if (!n_out) return Unexpected(n_out.error());
    Buffer out(n_channels * *n_out);
    auto done = pool::for_each_row(n_channels, pool::Spread::FromThreshold, [&](std::size_t r) {
        resample_row(row_of(samples, *n_samples, r), filter.taps, filter.up, filter.down, row_of(std::span<double>(out), *n_out, r));
    });
    if (!done) return Unexpected(done.error());
    return out;
}

Result<Buffer> resample_channels(std::span<const double> samples, std::size_t n_channels, std::uint64_t up,
                                 std::uint64_t down) {
    auto n_samples = samples_per_channel(samples.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    auto filter = make_resample_filter(up, down);
    if (!filter) return Unexpected(filter.error());
    return resample_with(*filter, samples, n_channels);
}

}  // namespace tessal
