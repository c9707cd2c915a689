/*
 * Checks the recording's shape and rate, settles one line frequency for all channels, then hands
 * the samples to the filter stages. A missing frequency is estimated from the Welch spectrum of a
 * single channel and must pass the same Nyquist test as a caller's value. An error from the notch
 * or from ZapLine ends the run and is passed on unchanged.
 */
#include "line_noise.hpp"

#include <algorithm>
#include <cmath>

#include "cleanline.hpp"
#include "dsp/filters.hpp"
#include "dsp/spectral.hpp"
#include "quality.hpp"
#include "saturating.hpp"
#include "text.hpp"
#include "zapline.hpp"

namespace tessal {

namespace {

constexpr double kDefaultLine = 50.0;
constexpr double kSearchLow = 45.0;
constexpr double kSearchHigh = 65.0;
constexpr std::size_t kEstimateChannel = 2;
constexpr std::size_t kZaplineChannels = 10;
constexpr double kNotchAbove = 500.0;
constexpr double kNotchQ = 30.0;

// NaN, infinities, zero and negative values all fail, so one test serves both sampling rates and
// line frequencies.
bool usable(double rate) { return std::isfinite(rate) && rate > 0.0; }

}  // namespace

double estimate_line_freq(std::span<const double> samples, double fs, double fmin, double fmax) {
    if (!usable(fs) || samples.empty()) return kDefaultLine;
    const dsp::WelchParams params{two_second_segment(samples.size(), fs), std::nullopt, dsp::DetrendMode::Constant,
                                  dsp::PsdScaling::Density};
    const dsp::WelchSpectrum spectrum = dsp::welch_psd(samples, params, fs);
    if (spectrum.freqs.empty() || spectrum.freqs.size() != spectrum.psd.size()) return kDefaultLine;
    return strongest_frequency(spectrum.freqs, spectrum.psd, fmin, fmax, kDefaultLine);
}

Result<Buffer> remove_line_noise(Buffer&& samples, std::size_t n_channels, double srate,
                                 std::optional<double> line_freq, std::uint64_t nremove, double win_size,
                                 double notch_width) {
    // The zero test must come first, because the checks below take a remainder and divide by
    // n_channels.
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (!usable(srate)) return fail(CoreError::InvalidSamplingRate{srate});
    if (samples.empty()) return fail(CoreError::DimensionMismatch{0, n_channels});
    if (samples.size() % n_channels != 0) return fail(CoreError::DimensionMismatch{samples.size(), n_channels});
    const std::size_t n = samples.size() / n_channels;

    // An absent frequency becomes 0, which usable rejects, so absent and unusable values share the
    // estimate below.
    double line = line_freq.value_or(0.0);
    if (!usable(line)) {
        // One channel gives index 0, two give 1, and three or more give 2. Channels are
        // contiguous, so the subspan is that channel's whole series.
        const std::size_t channel = std::min(n_channels - 1, kEstimateChannel);
        line = estimate_line_freq(std::span<const double>(samples).subspan(channel * n, n), srate, kSearchLow,
                                  kSearchHigh);
    }
    // The estimate can fail here too: at 100 Hz the fallback of 50 equals Nyquist and is rejected.
    if (line >= srate * 0.5) {
        return invalid_parameter(cat("line frequency ", line, " must be below Nyquist (", srate * 0.5, ")"));
    }

    if (srate > kNotchAbove) {
        // Input and output are the same buffer, which is then moved into the result. This path
        // ignores nremove, win_size and notch_width.
        auto notched = dsp::apply_notch(samples, samples, n_channels, line, srate, kNotchQ);
        if (!notched) return Unexpected(notched.error());
        return std::move(samples);
    }
    // The block length is converted from seconds to samples: 4 s at 250 Hz is 1000.
    if (n_channels >= kZaplineChannels) {
        // ZapLine works in the samples' own buffer and frees it.
        auto zapped = dss_line(std::move(samples), n_channels, nremove, saturating_u64(win_size * srate), srate, line);
        if (!zapped) return Unexpected(zapped.error());
        return notch_spectrum_fit(*zapped, n_channels, srate, line, notch_width);
    }
    return notch_spectrum_fit(samples, n_channels, srate, line, notch_width);
}

Result<Buffer> remove_line_noise(std::span<const double> samples, std::size_t n_channels, double srate,
                                 std::optional<double> line_freq, std::uint64_t nremove, double win_size,
                                 double notch_width) {
    return remove_line_noise(Buffer(samples.begin(), samples.end()), n_channels, srate, line_freq, nremove, win_size,
                             notch_width);
}

}  // namespace tessal
