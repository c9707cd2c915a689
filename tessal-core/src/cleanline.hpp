#pragma once
// CleanLine: removal of the power-line sinusoid from every channel without a notch filter.
//
// Each channel is cut into half-overlapping segments of about ten seconds. In each segment a
// multitaper estimate (Slepian tapers) gives the complex amplitude of the spectrum bin nearest the
// line frequency and of the bins within half the notch width of it; a sinusoid of that amplitude
// and phase is subtracted for each of those bins, and the cleaned segments are joined again by
// overlap-add with weights that sum to one at every sample.
//
// Channels run side by side on the worker pool; each channel is computed by one task in the same
// order whatever the worker count, so the bits do not depend on it.

#include <cstddef>
#include <span>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"

namespace tessal {

// The overlap-add window of a segment of `length` samples with segments `hop` apart: a Hann window
// (denominator length when even, length - 1 when odd) divided by the median of its hop sums, so that
// windows hop apart add up to one.
std::vector<double> normalized_hann_window(std::size_t length, std::size_t hop);

// The weight vector of every segment (starts in order, the last running to n): the window, with
// the first segment also carrying the weight of the missing earlier segments and the last one that
// of the missing later ones.
std::vector<std::vector<double>> overlap_add_weights(std::span<const std::size_t> starts, std::size_t n,
                                                     std::size_t length, std::span<const double> window,
                                                     std::size_t hop);

// The channel-major samples with the sinusoid at line_freq (and at the bins within notch_width / 2
// of it) removed from every segment of every channel.
Result<Buffer> notch_spectrum_fit(std::span<const double> samples, std::size_t n_channels, double srate,
                                  double line_freq, double notch_width);

}  // namespace tessal
