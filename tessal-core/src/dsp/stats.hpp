#pragma once
// Per-channel statistics, detrending and re-referencing on row-major multi-channel samples.
// Sums run in index order with one rounding per addition, so a channel gives the same bits on
// the calling thread and on the pool.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"

namespace tessal::dsp {

double row_mean(std::span<const double> row);
// Sample standard deviation (divisor n - 1); NaN for fewer than two samples.
double row_std_dev(std::span<const double> row);
// The signal-returning operations read `in` and write `out`, of the same length; the two may be the
// same buffer, for work in place.

// Removes the mean, unless the mean is not finite (the row is then left as it was).
void demean_row(std::span<const double> in, std::span<double> out);
// Removes the least-squares straight line; rows of fewer than two samples are left as they were.
void detrend_row(std::span<const double> in, std::span<double> out);

Result<std::vector<double>> channel_means(std::span<const double> samples, std::size_t n_channels);
Result<std::vector<double>> channel_std_devs(std::span<const double> samples, std::size_t n_channels);
Result<void> demean(std::span<const double> in, std::span<double> out, std::size_t n_channels);
Result<void> detrend(std::span<const double> in, std::span<double> out, std::size_t n_channels);
Result<void> common_average_reference(std::span<const double> in, std::span<double> out, std::size_t n_channels);
Result<void> rereference_to_channel(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                                    std::uint64_t ref_index);

// Scratch of the polynomial detrend, reused for every window of every row of one run of rows.
struct PolyDetrendScratch {
    std::vector<double> grid;
    std::vector<double> fitted;
};

// Block-wise polynomial detrend in place: each window of `window` samples (the last may be shorter)
// loses its mean and then, degree by degree in list order, the fit of that degree to what is left, on
// a grid from -1 to 1. A window of variance below 1e-12 is left as it was; the row is left as it was
// when orders is empty or window is 0.
void poly_detrend_row(std::span<double> row, std::span<const std::uint64_t> orders, std::uint64_t window,
                      PolyDetrendScratch& scratch);
Result<void> poly_detrend(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                          std::span<const std::uint64_t> orders, std::uint64_t window);

// Trapezoidal integral of y over the sample points x; 0.0 when y has fewer than two values or
// the lengths differ.
double trapz(std::span<const double> y, std::span<const double> x);

}  // namespace tessal::dsp
