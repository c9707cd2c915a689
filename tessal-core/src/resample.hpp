#pragma once
// Rational resampling by up/down with a centred polyphase Hamming-windowed sinc: output sample k of
// a row lies at input time k * down / up, and each output sums only the input samples that meet a
// tap of the filter.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"

namespace tessal {

// The filter of reduced factors: 20 * max(up, down) + 1 taps, or none for (1, 1), which copies.
struct ResampleFilter {
    std::vector<double> taps;
    std::uint64_t up = 1;
    std::uint64_t down = 1;
};

// The Hamming-windowed sinc with zeros every max(up, down) taps, scaled by up.
std::vector<double> design_resample_fir(std::uint64_t up, std::uint64_t down);

// Refuses a zero factor ("Resampling factors must be > 0") and factors whose tap table would not fit
// the 64-bit index arithmetic; reduces the factors by their greatest common divisor and designs.
Result<ResampleFilter> make_resample_filter(std::uint64_t up, std::uint64_t down);

// Output length of a row of n samples: ceil(n * up / down).
std::uint64_t resampled_length(std::uint64_t n, std::uint64_t up, std::uint64_t down);
// The output row length of the filter for n_channels rows of n_samples, or InvalidParameter when the
// row arithmetic (n_samples * up plus the filter's centre) or the whole output would overflow 64 bits.
Result<std::uint64_t> output_row_length(const ResampleFilter& filter, std::uint64_t n_samples,
                                        std::uint64_t n_channels);

// Fills y (of the resampled length of x) from x, which is taken as extended by zeros on both sides.
void resample_row(std::span<const double> x, std::span<const double> taps, std::uint64_t up, std::uint64_t down,
                  std::span<double> y);

// Every row of the row-major samples through the filter: n_channels rows of the resampled length, on
// the pool from 4 rows up. Refuses an output whose size would overflow 64 bits.
Result<Buffer> resample_with(const ResampleFilter& filter, std::span<const double> samples, std::size_t n_channels);

// The whole operation: layout checks, then the factor checks, then resample_with.
Result<Buffer> resample_channels(std::span<const double> samples, std::size_t n_channels, std::uint64_t up,
                                 std::uint64_t down);

// A double as a signed 64-bit integer, saturating at both ends; NaN becomes 0.
std::int64_t saturating_i64(double value);

}  // namespace tessal
