#pragma once
// The line-noise pipeline and the mains-frequency estimate.
//
// remove_line_noise chooses its stages by sampling rate and channel count: ZapLine then CleanLine
// for at least 10 channels at up to 500 Hz, CleanLine alone for fewer channels, and one zero-phase
// notch at the line frequency above 500 Hz.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "buffer.hpp"
#include "error.hpp"

namespace tessal {

// The frequency of the strongest bin of the series' Welch spectrum (two-second segments) strictly
// between fmin and fmax; 50.0 when no bin qualifies, the series is empty or fs is not a positive
// finite rate. Never fails.
double estimate_line_freq(std::span<const double> samples, double fs, double fmin, double fmax);

// The channel-major samples without power-line noise. A line frequency that is absent, or not
// positive and finite, is estimated from channel min(n_channels - 1, 2); it must be below fs / 2.
// win_size is the ZapLine block length in seconds, notch_width the CleanLine notch width in Hz.
// The samples' buffer is used up: the notch works in it and ZapLine uses it as its working matrix.
// Where ZapLine runs, NaN, infinite and too large samples fail the call (ZapLine would spread them
// over every channel); CleanLine and the notch keep them to the segments, or the row, they are in.
Result<Buffer> remove_line_noise(Buffer&& samples, std::size_t n_channels, double srate,
                                 std::optional<double> line_freq, std::uint64_t nremove, double win_size,
                                 double notch_width);
// The same on a copy of the samples.
Result<Buffer> remove_line_noise(std::span<const double> samples, std::size_t n_channels, double srate,
                                 std::optional<double> line_freq, std::uint64_t nremove, double win_size,
                                 double notch_width);

}  // namespace tessal
