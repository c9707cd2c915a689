#pragma once
// Causal exponential moving filters, each row on its own from its first sample. With beta = 1 - alpha:
//   ema:  y_i = beta y_(i-1) + alpha x_i, from y_0 = x_0;
//   ewmd: x_i minus that running mean, the current sample included;
//   ewms: the deviation from the running mean over the running standard deviation (plus 1e-9).
// The row operations read `in` and write `out` of the same length (they may be the same buffer);
// alpha must lie in (0, 1], which is checked before any sample is read.

#include <cstddef>
#include <span>

#include "../error.hpp"

namespace tessal::dsp {

Result<void> ema_row(std::span<const double> in, std::span<double> out, double alpha);
Result<void> ewmd_row(std::span<const double> in, std::span<double> out, double alpha);
Result<void> ewms_row(std::span<const double> in, std::span<double> out, double alpha);

Result<void> ema(std::span<const double> in, std::span<double> out, std::size_t n_channels, double alpha);
Result<void> ewmd(std::span<const double> in, std::span<double> out, std::size_t n_channels, double alpha);
Result<void> ewms(std::span<const double> in, std::span<double> out, std::size_t n_channels, double alpha);

}  // namespace tessal::dsp
