#pragma once
// The channel quality index: one score per channel of a short segment, between 0 and 1 (lower is
// better), from the channel's DC offset, its broadband noise power (0.5 to 40 Hz) and its power-line
// noise power around the line frequency found in the segment's mean spectrum.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "filter.hpp"

namespace tessal {

struct ChannelQuality {
    double offset = 0.0;      // mean of the scaled channel
    double main_noise = 0.0;  // power of the scaled channel between 0.5 and 40 Hz
    double line_noise = 0.0;  // power within 1 Hz of the line frequency
    double qi = 0.0;
};

struct QualityReport {
    std::vector<double> qi;
    std::vector<double> offset;
    std::vector<double> main_noise;
    std::vector<double> line_noise;
    std::vector<std::string_view> labels;
};

// "invalid" for NaN or infinity, "good" below 0.55, "warn" below 0.85, "bad" otherwise.
std::string_view qi_label(double qi);

// The frequency of the strongest bin strictly between fmin and fmax (the lowest bin of equal maxima;
// a NaN power is never taken), or `fallback` when no bin qualifies.
double strongest_frequency(std::span<const double> freqs, std::span<const double> power, double fmin, double fmax,
                           double fallback);
// The Welch segment length of the line-frequency search at a positive finite fs: two seconds of
// samples (0.5 Hz bins), truncated, at most n_samples and at least 1.
std::size_t two_second_segment(std::size_t n_samples, double fs);

// Scores every channel of the row-major samples, each multiplied by `scale` first (1 for microvolts,
// 1e6 for volts).
Result<QualityReport> quality_index(std::span<const double> samples, std::size_t n_channels, double fs, double scale);

// One channel's measures, given its Welch spectrum (of the scaled, unfiltered channel), the line
// frequency and the designed 0.5 Hz high-pass, whose state and scratch it uses. `work` is the
// caller's buffer for the scaled channel.
ChannelQuality channel_quality_metrics(std::span<const double> row, double scale, std::span<const double> freqs,
                                       std::span<const double> psd, double line_frequency, SosFilter& highpass,
                                       std::vector<double>& work);

}  // namespace tessal
