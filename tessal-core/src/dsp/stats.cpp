/*
 * Computes per-channel statistics and removes means, trends or a reference signal from row-major
 * sample matrices. The row functions work on one channel; the matrix functions check the shape,
 * then have the pool run block versions that advance up to eight rows together with the same
 * arithmetic in the same order. Re-referencing is different because it mixes channels: the
 * reference must be complete for a stretch of samples before that stretch is overwritten.
 * Polynomial detrending copies each row to the output and then works there in place, window by
 * window.
 */
#include "stats.hpp"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "../poly.hpp"
#include "../pool.hpp"
#include "../sample_matrix.hpp"
#include "../simd/vectors.hpp"
#include "../text.hpp"

namespace tessal::dsp {

using pool::Spread;

// An empty row divides zero by zero and gives NaN, which callers have to expect.
double row_mean(std::span<const double> row) {
    double sum = -0.0;  // keeps the sign of a row of negative zeros
    for (double v : row) sum += v;
    return sum / static_cast<double>(row.size());
}

// Two passes, mean first and then squared deviations, divided by n - 1. The row 1, 3 has mean 2
// and squares 2, giving about 1.414; a single sample has no such estimate and gives NaN.
double row_std_dev(std::span<const double> row) {
    const std::size_t n = row.size();
    if (n < 2) return std::nan("");
    const double mean = row_mean(row);
    double squares = -0.0;
    for (double v : row) {
        const double d = v - mean;
        squares += d * d;
    }
    return std::sqrt(squares / static_cast<double>(n - 1));
}

namespace {

void copy_row(std::span<const double> in, std::span<double> out) {
    // In-place calls pass the same buffer twice; there is nothing to move then, and std::copy does
    // not allow its destination to start inside the source range.
    if (in.data() != out.data()) std::copy(in.begin(), in.end(), out.begin());
}

}  // namespace

void demean_row(std::span<const double> in, std::span<double> out) {
    const double mean = row_mean(in);
    // A NaN or infinite sample makes the mean non-finite; subtracting it would spoil the whole
    // row, so the row passes through unchanged. The test also catches a finite row whose sum
    // overflows.
    if (!std::isfinite(mean)) return copy_row(in, out);
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] - mean;
}

void detrend_row(std::span<const double> row, std::span<double> out) {
    const std::size_t n = row.size();
    // The grid spacing divides by n - 1, so a single sample is passed through as it is.
    if (n < 2) return copy_row(row, out);
    // Centred grid t_i = i*c - 1 from -1 to 1; it sums to zero, so the intercept is the row mean.
    const double c = 2.0 / static_cast<double>(n - 1);
    double sum = 0.0;
    double weighted = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * c + -1.0;
        sum += row[i];
        weighted += t * row[i];
    }
    const double nd = static_cast<double>(n);
    // The sum of t_i^2 in closed form. For n = 3 the grid is -1, 0, 1 and this is 4 * 3 / (2 * 3)
    // = 2. The row 1, 2, 6 then has slope 5 / 2 = 2.5 and intercept 3, leaving 0.5, -1, 0.5.
    const double t_squares = (nd + 1.0) * nd / ((nd - 1.0) * 3.0);
    const double slope = weighted / t_squares;
    const double intercept = sum / nd;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * c + -1.0;
        out[i] = row[i] - (t * slope + intercept);
    }
}

namespace {

// Rows whose sums advance side by side: each row keeps its own sum in index order, and the rows'
// additions overlap instead of waiting one after the other.
constexpr std::size_t kBlockRows = 8;

// Carries a row count as a type, so that a generic lambda can use its parameter as a template
// argument.
template <std::size_t R>
using Rows = std::integral_constant<std::size_t, R>;

// Calls f(Rows<r>{}) for r = rows, 1 <= rows <= kBlockRows.
template <class F>
void with_row_count(std::size_t rows, F&& f) {
    // Turns the run-time count into a compile-time one, giving the inner loops over rows a fixed
    // length. The default case takes 8, so a larger count would silently lose rows and 0 would
    // read rows that are not there.
    switch (rows) {
    case 1: return f(Rows<1>{});
    case 2: return f(Rows<2>{});
    case 3: return f(Rows<3>{});
    case 4: return f(Rows<4>{});
    case 5: return f(Rows<5>{});
    case 6: return f(Rows<6>{});
    case 7: return f(Rows<7>{});
    default: return f(Rows<8>{});
    }
}

// sums[r] = -0.0 + x_r0 + x_r1 + ... for the R rows of n values from x.
template <std::size_t R>
void row_sums(const double* x, std::size_t n, double* sums) {
    // Summed in a local array: sums and x both point to double, so writing through sums in the
    // loop would force the compiler to assume that x may have changed.
    double s[R];
    for (std::size_t r = 0; r < R; ++r) s[r] = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t r = 0; r < R; ++r) s[r] += x[r * n + i];
    }
    for (std::size_t r = 0; r < R; ++r) sums[r] = s[r];
}

// squares[r] = -0.0 + (x_r0 - m_r)^2 + ...
template <std::size_t R>
void row_squares(const double* x, std::size_t n, const double* means, double* squares) {
    double s[R], m[R];
    for (std::size_t r = 0; r < R; ++r) {
        s[r] = -0.0;
        // Copied for the same reason: a local array cannot be touched by stores through other
        // pointers.
        m[r] = means[r];
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t r = 0; r < R; ++r) {
            const double d = x[r * n + i] - m[r];
            s[r] += d * d;
        }
    }
    for (std::size_t r = 0; r < R; ++r) squares[r] = s[r];
}

// The two sums of the straight-line fit on the grid t_i = i c - 1, from 0.0.
template <std::size_t R>
void line_sums(const double* x, std::size_t n, double c, double* sums, double* weighted) {
    double s[R], w[R];
    for (std::size_t r = 0; r < R; ++r) s[r] = w[r] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Must stay the same expression as in detrend_row and detrend_block, or the fitted line
        // would be evaluated on a slightly different grid than the one it was fitted on.
        const double t = static_cast<double>(i) * c + -1.0;
        for (std::size_t r = 0; r < R; ++r) {
            s[r] += x[r * n + i];
            w[r] += t * x[r * n + i];
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        sums[r] = s[r];
        weighted[r] = w[r];
    }
}

// The means of rows [0, rows) of n values from x, the same bits as row_mean of each.
void block_means(const double* x, std::size_t n, std::size_t rows, double* means) {
    with_row_count(rows, [&](auto R) { row_sums<R>(x, n, means); });
    for (std::size_t r = 0; r < rows; ++r) means[r] /= static_cast<double>(n);
}

// Runs block(rows, n, row count, results) over the matrix and returns one value per channel. Each
// task writes just the entries of its own rows, so the shared result vector needs no lock.
template <class Block>
Result<std::vector<double>> per_block_values(std::span<const double> samples, std::size_t n_channels, Block block) {
    auto n_samples = samples_per_channel(samples.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    std::vector<double> out(n_channels);
    // The callbacks keep fixed arrays of kBlockRows entries, so the block size given here must not
    // exceed that constant.
    auto done = pool::for_each_row_block(n_channels, Spread::FromThreshold, pool::Blocks{kBlockRows},
                                         [&](std::size_t b, std::size_t e) {
                                             block(samples.data() + b * *n_samples, *n_samples, e - b, out.data() + b);
                                         });
    if (!done) return Unexpected(done.error());
    return out;
}

// block(in rows, out rows, n, rows) for every block of rows.
template <class Block>
Result<void> per_block(std::span<const double> in, std::span<double> out, std::size_t n_channels, Block block) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    const std::size_t n = *n_samples;
    return pool::for_each_row_block(
        n_channels, Spread::FromThreshold, pool::Blocks{kBlockRows},
        [&](std::size_t b, std::size_t e) { block(in.data() + b * n, out.data() + b * n, n, e - b); });
}

// out[i] = in[i] - values[i] for i < n.
void subtract(const double* in, const double* values, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] - values[i];
}

// out[i] = in[i] - values[i] for i < n, with streaming stores (out need not be aligned).
void subtract_streaming(const double* in, const double* values, double* out, std::size_t n) {
    std::size_t i = 0;
    // _mm_stream_pd needs a 16-byte aligned address, while a double is aligned to 8, so at most
    // one ordinary store reaches the boundary. With n = 6 and out 8 bytes off, element 0 goes
    // alone, then the pairs 1-2 and 3-4, and element 5 falls to the last loop.
    if ((reinterpret_cast<std::uintptr_t>(out) & 15) != 0 && n > 0) {
        out[0] = in[0] - values[0];
        i = 1;
    }
    // Streaming stores are weakly ordered; the caller finishes with simd::end_streaming once all
    // its rows are written. The inputs may have any alignment, hence the unaligned loads.
    for (; i + 2 <= n; i += 2) _mm_stream_pd(out + i, _mm_sub_pd(_mm_loadu_pd(in + i), _mm_loadu_pd(values + i)));
    for (; i < n; ++i) out[i] = in[i] - values[i];
}

// Subtracts reference[j] from sample j of every row.
Result<void> subtract_from_rows(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                                std::size_t n_samples, std::span<const double> reference) {
    // All tasks read the same reference, so it must not lie inside out, where one task's writes
    // would change it for the others.
    return pool::for_each_row_block(
        n_channels, Spread::FromThreshold, pool::Blocks{kBlockRows}, [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) {
                subtract(in.data() + r * n_samples, reference.data(), out.data() + r * n_samples, n_samples);
            }
        });
}

void demean_block(const double* in, double* out, std::size_t n, std::size_t rows) {
    double means[kBlockRows];
    // All means are taken before the first write, so in and out may be the same block.
    block_means(in, n, rows, means);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::span<const double> from(in + r * n, n);
        const std::span<double> to(out + r * n, n);
        // Decided row by row, as in demean_row: a bad channel is copied unchanged while its
        // neighbours are still demeaned.
        if (!std::isfinite(means[r])) {
            copy_row(from, to);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i] - means[r];
    }
}

void detrend_block(const double* in, double* out, std::size_t n, std::size_t rows) {
    // Rows are contiguous, so with 0 or 1 samples each the whole block is copied as one run.
    if (n < 2) {
        copy_row(std::span<const double>(in, rows * n), std::span<double>(out, rows * n));
        return;
    }
    const double c = 2.0 / static_cast<double>(n - 1);
    double sums[kBlockRows], weighted[kBlockRows];
    // Both sums of every row are complete before the loop below writes, which is what allows
    // working in place.
    with_row_count(rows, [&](auto R) { line_sums<R>(in, n, c, sums, weighted); });
    const double nd = static_cast<double>(n);
    const double t_squares = (nd + 1.0) * nd / ((nd - 1.0) * 3.0);
    for (std::size_t r = 0; r < rows; ++r) {
        const double slope = weighted[r] / t_squares;
        const double intercept = sums[r] / nd;
        const double* const x = in + r * n;
        double* const y = out + r * n;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) * c + -1.0;
            y[i] = x[i] - (t * slope + intercept);
        }
    }
}

}  // namespace

Result<std::vector<double>> channel_means(std::span<const double> samples, std::size_t n_channels) {
    return per_block_values(samples, n_channels, block_means);
}

Result<std::vector<double>> channel_std_devs(std::span<const double> samples, std::size_t n_channels) {
    return per_block_values(samples, n_channels, [](const double* x, std::size_t n, std::size_t rows, double* out) {
        // Filled here because the divisor n - 1 would be 0 for one sample and would wrap round for
        // none.
        if (n < 2) {
            for (std::size_t r = 0; r < rows; ++r) out[r] = std::nan("");
            return;
        }
        double means[kBlockRows], squares[kBlockRows];
        block_means(x, n, rows, means);
        with_row_count(rows, [&](auto R) { row_squares<R>(x, n, means, squares); });
        for (std::size_t r = 0; r < rows; ++r) out[r] = std::sqrt(squares[r] / static_cast<double>(n - 1));
    });
}

Result<void> demean(std::span<const double> in, std::span<double> out, std::size_t n_channels) {
    return per_block(in, out, n_channels, demean_block);
}

Result<void> detrend(std::span<const double> in, std::span<double> out, std::size_t n_channels) {
    return per_block(in, out, n_channels, detrend_block);
}

Result<void> common_average_reference(std::span<const double> in, std::span<double> out, std::size_t n_channels) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    // The average of one channel is the channel itself, and subtracting it would erase the signal,
    // so it is copied instead.
    if (n_channels <= 1) {
        copy_row(in, out);
        return {};
    }
    const std::size_t n = *n_samples;
    const double reciprocal = 1.0 / static_cast<double>(n_channels);
    std::vector<double> average(n);
    // The channel sums run on the calling thread, channel after channel for every sample; a stretch
    // of samples at a time, so that the stretch of every channel is read from memory once.
    constexpr std::size_t kStretch = 256;
    // One pass averages and subtracts stretch by stretch on this thread. Otherwise the loop below
    // only fills average, and the subtraction is shared out to the pool once every sample has its
    // value.
    const bool one_pass = n_channels < pool::kRowThreshold || pool::worker_count() == 1;
    // The stretch's rows are written round-robin: around the caches when the result is large.
    const bool streaming = one_pass && simd::streams_output(in.data(), out.data(), in.size());
    for (std::size_t j0 = 0; j0 < n; j0 += kStretch) {
        const std::size_t len = std::min(kStretch, n - j0);
        double* const a = average.data() + j0;
        std::fill(a, a + len, 0.0);
        for (std::size_t c = 0; c < n_channels; ++c) {
            const double* const row = in.data() + c * n + j0;
            // The processor follows a few streams on its own, not one per channel: ask for the stretch
            // after next of this channel.
            if (j0 + 3 * kStretch <= n) {
                // Steps of 8 doubles are 64 bytes, one cache line. The condition above keeps the
                // requested stretch inside this row: with n = 1000 it holds for j0 = 0 (768 <=
                // 1000) but not for j0 = 256 (1024).
                for (std::size_t j = 0; j < kStretch; j += 8) {
                    _mm_prefetch(reinterpret_cast<const char*>(row + 2 * kStretch + j), _MM_HINT_T0);
                }
            }
            // Channels are added in index order whatever the thread count, so the rounding of the
            // average does not depend on it.
            for (std::size_t j = 0; j < len; ++j) a[j] = row[j] + a[j];
        }
        for (std::size_t j = 0; j < len; ++j) a[j] *= reciprocal;
        // With one thread at work, the stretch is subtracted while it is still in the cache.
        if (!one_pass) continue;
        // In place, this overwrites just the stretch whose average is finished; later stretches
        // still hold their input when their turn comes.
        for (std::size_t c = 0; c < n_channels; ++c) {
            const double* const from = in.data() + c * n + j0;
            double* const to = out.data() + c * n + j0;
            if (streaming) {
                subtract_streaming(from, a, to, len);
            } else {
                subtract(from, a, to, len);
            }
        }
    }
    if (!one_pass) return subtract_from_rows(in, out, n_channels, n, average);
    // Needed after the last streamed row and before returning, so that the output is complete for
    // whoever reads it next.
    if (streaming) simd::end_streaming();
    return {};
}

Result<void> rereference_to_channel(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                                    std::uint64_t ref_index) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    // Checked in 64 bits before the index is narrowed and used to pick a row.
    if (ref_index >= n_channels) {
        return invalid_parameter(
            cat("reference channel index ", ref_index, " is out of range for ", n_channels, " channels"));
    }
    // A copy, since working in place changes the reference row with the others.
    auto ref_row = row_of(in, *n_samples, static_cast<std::size_t>(ref_index));
    const std::vector<double> reference(ref_row.begin(), ref_row.end());
    // The reference row is processed like the others, so its finite samples become 0.
    return subtract_from_rows(in, out, n_channels, *n_samples, reference);
}

// Cuts the row into consecutive windows, the last one possibly shorter (1000 samples with window
// 300 give 300, 300, 300, 100), and detrends each on its own. The row is changed in place, and
// scratch keeps its storage between windows and rows.
void poly_detrend_row(std::span<double> row, std::span<const std::uint64_t> orders, std::uint64_t window,
                      PolyDetrendScratch& scratch) {
    // A window of 0 would never advance start, so the loop would not end.
    if (row.empty() || orders.empty() || window == 0) return;
    for (std::size_t start = 0; start < row.size();) {
        const auto b = static_cast<std::size_t>(std::min<std::uint64_t>(window, row.size() - start));
        const std::span<double> block = row.subspan(start, b);
        start += b;
        const double length = static_cast<double>(b);
        double sum = 0.0;
        for (double v : block) sum += v;
        const double mean = sum / length;
        // Gathers the variance (divided by b, not b - 1) that decides whether the window is worked
        // on; a nearly flat window is left entirely as it was, its mean included.
        double squares = 0.0;
        for (double v : block) {
            const double d = v - mean;
            squares += d * d;
        }
        // A NaN variance is not small: such a window goes on, and becomes all NaN.
        if (squares / length < 1e-12) continue;
        for (double& v : block) v -= mean;
        // A finite single sample has variance 0 and was skipped above, so this stops a lone NaN or
        // infinite one before the division by b - 1.
        if (b < 2) continue;
        scratch.grid.resize(b);
        const double r = 1.0 / static_cast<double>(b - 1);
        // Maps the window onto -1 .. 1 whatever its length: b = 5 gives -1, -0.5, 0, 0.5, 1.
        for (std::size_t l = 0; l < b; ++l) scratch.grid[l] = static_cast<double>(l + l) * r - 1.0;
        // Degrees are applied in the order given, each fitted to what the previous one left rather
        // than to the original samples.
        for (std::uint64_t degree : orders) {
            // A polynomial of degree d has d + 1 coefficients and needs as many samples: a window
            // of 4 takes degree 3 but skips degree 4.
            if (!(b > degree)) continue;
            auto coeffs = fit_polynomial(scratch.grid, block, degree);
            // A failed fit drops this degree alone; the window keeps the result so far and the
            // next degree is tried.
            if (!coeffs) continue;
            eval_polynomial(*coeffs, scratch.grid, scratch.fitted);
            for (std::size_t j = 0; j < b; ++j) block[j] -= scratch.fitted[j];
        }
    }
}

Result<void> poly_detrend(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                          std::span<const std::uint64_t> orders, std::uint64_t window) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    return pool::for_each_row_with(
        n_channels, Spread::FromThreshold, [] { return PolyDetrendScratch{}; },
        [&](PolyDetrendScratch& scratch, std::size_t r) {
            const auto row = row_of(out, *n_samples, r);
            // The copy comes first because poly_detrend_row works in place; a separate input
            // buffer is left unmodified.
            copy_row(row_of(in, *n_samples, r), row);
            poly_detrend_row(row, orders, window, scratch);
        });
}

// Trapezoidal area, signed by the direction of x, so descending x values count negative. For y =
// 1, 3, 5 at x = 0, 1, 3 it is 2 * 1 + 4 * 2 = 10. Fewer than two points or unequal lengths give
// 0.0, not an error.
double trapz(std::span<const double> y, std::span<const double> x) {
    if (y.size() < 2 || y.size() != x.size()) return 0.0;
    double area = 0.0;
    for (std::size_t i = 0; i + 1 < y.size(); ++i) area += ((y[i] + y[i + 1]) * 0.5) * (x[i + 1] - x[i]);
    return area;
}

}  // namespace tessal::dsp
