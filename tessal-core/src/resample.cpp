#include "resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "pool.hpp"
#include "sample_matrix.hpp"
#include "simd/path.hpp"
#include "simd/vectors.hpp"
#include "text.hpp"

namespace tessal {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The row arithmetic runs in signed 64 bits: the tap count, the centre J and n * up + J must fit.
constexpr std::uint64_t kMaxFactor = (kMaxI64 - 1) / 20;

// A table of `count` values that no vector can hold is an allocation that fails (std::vector
// itself would throw length_error, which is no allocation failure).
void require_allocatable(std::uint64_t count) {
    if (count > Buffer().max_size() || count > std::vector<double>().max_size()) throw std::bad_alloc();
}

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
    require_allocatable(20 * m + 1);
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

namespace {

// The terms of one output sample: `count` input samples from x[first] on, the first one meeting
// taps[tap], each next one the tap `up` places lower.
struct Terms {
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::int64_t tap = 0;
};

// The terms of output k as the index arithmetic defines them: lo = ceil((c - J) / up) and
// hi = floor((c + J) / up) in float64 with saturation, then the terms with |d| <= J. The zeros
// outside the row add nothing to a sum that starts at +0.0, so only the row's own samples count;
// d = c - i * up falls with i, so the kept terms are one run of indices.
Terms float_terms(std::int64_t c, std::int64_t J, std::int64_t n, std::int64_t up) {
    const double up_f = static_cast<double>(up);
    const std::int64_t lo = saturating_i64(std::ceil(static_cast<double>(c - J) / up_f));
    const std::int64_t hi = saturating_i64(std::floor(static_cast<double>(c + J) / up_f));
    std::int64_t first = std::max<std::int64_t>(lo, 0);
    std::int64_t last = std::min(hi, n - 1);
    while (first <= last && c - first * up > J) ++first;
    while (last >= first && c - last * up < -J) --last;
    return {first, last >= first ? last - first + 1 : 0, J + c - first * up};
}

// The same terms in integers, output after output. Exact where every numerator c +- J is below
// 2^53 in magnitude: the float64 quotients then have the ceiling and floor of the true ones.
class ExactTerms {
public:
    ExactTerms(std::int64_t J, std::int64_t n, std::int64_t up, std::int64_t down)
        : J_(J), n_(n), up_(up), down_quotient_(down / up), down_remainder_(down % up), lo_(-(J / up)), rem_(J % up) {}

    // The terms of the current output, then on to the next: lo * up = c - J + rem, 0 <= rem < up.
    Terms next() {
        Terms t{lo_, (2 * J_ - rem_) / up_ + 1, 2 * J_ - rem_};
        if (t.first < 0) {
            const std::int64_t skip = std::min(-t.first, t.count);
            t.first += skip;
            t.count -= skip;
            t.tap -= skip * up_;
        }
        t.count = std::max<std::int64_t>(0, std::min(t.count, n_ - t.first));
        const bool carry = down_remainder_ > rem_;
        lo_ += down_quotient_ + (carry ? 1 : 0);
        rem_ += (carry ? up_ : 0) - down_remainder_;
        return t;
    }

private:
    std::int64_t J_, n_, up_, down_quotient_, down_remainder_;
    std::int64_t lo_, rem_;
};

// The taps of every phase in the order a sum meets them: phase f holds the taps f + up * m from the
// highest m down to 0, so the terms of one output read their taps from one place upwards.
struct PhaseTables {
    std::vector<double> values;
    std::vector<std::size_t> start;  // per phase, its first value
    std::vector<std::size_t> size;   // per phase, its number of taps
    std::int64_t up = 1;

    PhaseTables(std::span<const double> taps, std::int64_t up_factor) : up(up_factor) {
        const auto phases = static_cast<std::size_t>(up);
        start.resize(phases);
        size.resize(phases);
        values.reserve(taps.size());
        for (std::size_t f = 0; f < phases; ++f) {
            start[f] = values.size();
            size[f] = f < taps.size() ? (taps.size() - 1 - f) / phases + 1 : 0;
            for (std::size_t m = size[f]; m-- > 0;) values.push_back(taps[f + m * phases]);
        }
    }

    // Where tap t stands in its phase's table.
    std::size_t position(std::int64_t t) const {
        const auto f = static_cast<std::size_t>(t % up);
        const auto m = static_cast<std::size_t>(t / up);
        return start[f] + size[f] - 1 - m;
    }
};

// The terms of one output for every lane: count inputs from `first` on, their taps from `table` on.
struct LaneTerm {
    std::int64_t first;
    std::int64_t count;
    std::size_t table;
};

struct ResampleWorkspace {
    std::vector<LaneTerm> terms;
    std::vector<double> inputs;   // the input stretch of a chunk of outputs, every lane
    std::vector<double> outputs;  // the chunk's outputs, every lane
    std::vector<double> zeros;    // the input of lanes without a row
};

// Outputs computed at once per block of rows.
constexpr std::size_t kChunk = 128;
// Vectors of lanes (rows) per block.
constexpr std::size_t kMaxVectors = 4;

// Fills y from the terms that next_terms() hands out output after output. Each output is a sum
// in ascending input order; four outputs advance together so that their additions overlap. The tap
// index runs below 0 after an output's last term, so it is kept as an integer, not as a pointer.
template <class NextTerms>
void sum_terms(std::span<const double> x, std::span<const double> taps, std::int64_t up, std::span<double> y,
               NextTerms next_terms) {
    constexpr std::size_t kLanes = 4;
    const double* const h = taps.data();
    std::size_t k = 0;
    for (; k + kLanes <= y.size(); k += kLanes) {
        const double* xp[kLanes];
        std::int64_t tap[kLanes];
        std::int64_t count[kLanes];
        double sum[kLanes];
        std::int64_t common = std::numeric_limits<std::int64_t>::max();
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const Terms t = next_terms(k + lane);
            xp[lane] = x.data() + t.first;
            tap[lane] = t.tap;
            count[lane] = t.count;
            sum[lane] = 0.0;
            common = std::min(common, t.count);
        }
        for (std::int64_t j = 0; j < common; ++j) {
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                sum[lane] = sum[lane] + xp[lane][j] * h[tap[lane]];
                tap[lane] -= up;
            }
        }
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            for (std::int64_t j = common; j < count[lane]; ++j, tap[lane] -= up) {
                sum[lane] = sum[lane] + xp[lane][j] * h[tap[lane]];
            }
            y[k + lane] = sum[lane];
        }
    }
    for (; k < y.size(); ++k) {
        const Terms t = next_terms(k);
        const double* xp = x.data() + t.first;
        std::int64_t tap = t.tap;
        double sum = 0.0;
        for (std::int64_t j = 0; j < t.count; ++j, tap -= up) sum = sum + xp[j] * h[tap];
        y[k] = sum;
    }
}

namespace sse2_lanes {
using V = simd::Sse2;
#include "simd/lanes.inl"
// After the lanes it is written in.
#include "resample_rows.inl"
}  // namespace sse2_lanes

TESSAL_AVX2_BEGIN
namespace avx2_lanes {
using V = simd::Avx2;
#include "simd/lanes.inl"
// After the lanes it is written in.
#include "resample_rows.inl"
}  // namespace avx2_lanes
TESSAL_AVX2_END

pool::Blocks resample_blocks() {
    const std::size_t width = simd::active_path() == simd::Path::Avx2 ? simd::Avx2::kWidth : simd::Sse2::kWidth;
    return {kMaxVectors * width, width};
}

// n_rows rows of n samples into rows of n_out outputs, a few rows side by side as vector lanes: every
// output sums the same products in the same order as resample_row does.
void resample_rows(const ResampleFilter& filter, const double* in, std::size_t n, std::size_t n_rows, double* out,
                   std::size_t n_out, ResampleWorkspace& workspace) {
    if (n_out == 0) return;
    const auto J = (static_cast<std::int64_t>(filter.taps.size()) - 1) / 2;
    const auto up = static_cast<std::int64_t>(filter.up);
    const auto down = static_cast<std::int64_t>(filter.down);
    const std::int64_t largest_numerator = static_cast<std::int64_t>(n_out - 1) * down + J;
    // One row, and rows too long for the exact index arithmetic, take the one-row form.
    if (n_rows == 1 || largest_numerator >= (std::int64_t{1} << 53)) {
        for (std::size_t r = 0; r < n_rows; ++r) {
            resample_row(std::span<const double>(in + r * n, n), filter.taps, filter.up, filter.down,
                         std::span<double>(out + r * n_out, n_out));
        }
        return;
    }
    const PhaseTables tables(filter.taps, up);
    if (simd::active_path() == simd::Path::Avx2) {
        avx2_lanes::resample_lanes(tables, J, up, down, in, n, n_rows, out, n_out, workspace);
    } else {
        sse2_lanes::resample_lanes(tables, J, up, down, in, n, n_rows, out, n_out, workspace);
    }
}

}  // namespace

void resample_row(std::span<const double> x, std::span<const double> taps, std::uint64_t up, std::uint64_t down,
                  std::span<double> y) {
    if (y.empty()) return;
    const auto J = (static_cast<std::int64_t>(taps.size()) - 1) / 2;
    const auto step_out = static_cast<std::int64_t>(down);
    const std::int64_t largest_numerator = static_cast<std::int64_t>(y.size() - 1) * step_out + J;
    if (largest_numerator >= (std::int64_t{1} << 53))
        return detail::resample_row_by_float_indices(x, taps, up, down, y);
    const auto step_in = static_cast<std::int64_t>(up);
    ExactTerms exact(J, static_cast<std::int64_t>(x.size()), step_in, step_out);
    sum_terms(x, taps, step_in, y, [&](std::size_t) { return exact.next(); });
}

void detail::resample_row_by_float_indices(std::span<const double> x, std::span<const double> taps, std::uint64_t up,
                                           std::uint64_t down, std::span<double> y) {
    const auto J = (static_cast<std::int64_t>(taps.size()) - 1) / 2;
    const auto n = static_cast<std::int64_t>(x.size());
    const auto step_in = static_cast<std::int64_t>(up);
    const auto step_out = static_cast<std::int64_t>(down);
    sum_terms(x, taps, step_in, y,
              [&](std::size_t k) { return float_terms(static_cast<std::int64_t>(k) * step_out, J, n, step_in); });
}

Result<Buffer> resample_with(const ResampleFilter& filter, std::span<const double> samples, std::size_t n_channels) {
    auto n_samples = samples_per_channel(samples.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (filter.up == 1 && filter.down == 1) return Buffer(samples.begin(), samples.end());

    auto n_out = output_row_length(filter, *n_samples, n_channels);
    if (!n_out) return Unexpected(n_out.error());
    require_allocatable(n_channels * *n_out);
    Buffer out(n_channels * *n_out);
    const std::size_t n = *n_samples, n_out_row = static_cast<std::size_t>(*n_out);
    auto done = pool::for_each_row_block_with(
        n_channels, pool::Spread::FromThreshold, resample_blocks(), [] { return ResampleWorkspace{}; },
        [&](ResampleWorkspace& workspace, std::size_t begin, std::size_t end) {
            resample_rows(filter, samples.data() + begin * n, n, end - begin, out.data() + begin * n_out_row, n_out_row,
                          workspace);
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
