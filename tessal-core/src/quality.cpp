/*
 * Scores each channel of a recording from its offset, its broadband noise and its line noise, and
 * labels the score. quality_index makes two parallel passes: the first stores a Welch spectrum per
 * channel, the second turns each channel and its spectrum into metrics. Between them the calling
 * thread averages the spectra to find one line frequency, which the second pass needs, so the
 * passes cannot be merged. Tasks write only to their own channel's slot in vectors sized
 * beforehand, so no locking is needed.
 */
#include "quality.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dsp/filters.hpp"
#include "dsp/spectral.hpp"
#include "pool.hpp"
#include "sample_matrix.hpp"
#include "saturating.hpp"

namespace tessal {

namespace {

constexpr double kLineSearchLow = 45.0;
constexpr double kLineSearchHigh = 65.0;
constexpr double kDefaultLine = 50.0;
constexpr double kHighpassCutoff = 0.5;
// Compared with the standard deviation twice, before filtering to decide whether to filter, and
// afterwards to decide the score.
constexpr double kFlatStdDev = 2.0;
constexpr double kNoiseLow = 0.5;
constexpr double kNoiseHigh = 40.0;
constexpr double kLineHalfWidth = 1.0;
constexpr double kOffsetScale = 2.8e6;
constexpr double kMainNoiseScale = 62500.0;  // 250 squared
constexpr double kLineNoiseScale = 10000.0;  // 100 squared

// Within this of 1, the samples are used as they are instead of being multiplied.
bool is_unit(double scale) { return std::abs(scale - 1.0) < 1e-9; }

// The channel times the scale, in `work`; the row itself when the scale is one.
std::span<const double> scaled(std::span<const double> row, double scale, std::vector<double>& work) {
    // The result views either the caller's row or `work`, so it is valid only while that storage
    // is left unchanged.
    if (is_unit(scale)) return row;
    work.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) work[i] = row[i] * scale;
    return work;
}

// Mean and population standard deviation, sums in sample order, both divided through 1/n.
struct Moments {
    double mean;
    double std_dev;
};
Moments moments(std::span<const double> x, double inv_n) {
    double sum = -0.0;  // x[0] + x[1] + ... exactly, so a channel of negative zeros has offset -0
    for (double v : x) sum += v;
    const double mean = sum * inv_n;
    double squares = 0.0;
    for (double v : x) squares += (v - mean) * (v - mean);
    return {mean, std::sqrt(squares * inv_n)};
}

bool finite(double v) { return std::isfinite(v); }

// What one task of the spectrum pass keeps for all the channels it handles.
struct SpectrumTask {
    std::vector<double> scaled;
    dsp::WelchWorkspace workspace;
};

// The Welch spectrum of one scaled channel, in new buffers: they become that channel's stored spectrum.
dsp::WelchSpectrum channel_psd(std::span<const double> row, double scale, const dsp::WelchParams& params, double fs,
                               SpectrumTask& task) {
    dsp::WelchSpectrum spectrum;
    dsp::welch_psd_into(scaled(row, scale, task.scaled), params, task.workspace, spectrum.freqs, spectrum.psd, fs);
    return spectrum;
}

}  // namespace

std::string_view qi_label(double qi) {
    // NaN compares false with both limits and would otherwise come out as "bad".
    if (!std::isfinite(qi)) return "invalid";
    if (qi < 0.55) return "good";
    if (qi < 0.85) return "warn";
    return "bad";
}

double strongest_frequency(std::span<const double> freqs, std::span<const double> power, double fmin, double fmax,
                           double fallback) {
    double best = fallback;
    // Starting below zero lets a bin of zero power win over the fallback. The strict comparison
    // keeps the earliest bin on a tie and never picks a NaN power.
    double best_power = -1.0;
    const std::size_t n = std::min(freqs.size(), power.size());
    for (std::size_t k = 0; k < n; ++k) {
        const double f = freqs[k];
        if (fmin < f && f < fmax && power[k] > best_power) {
            best = f;
            best_power = power[k];
        }
    }
    return best;
}

std::size_t two_second_segment(std::size_t n_samples, double fs) {
    // Capped by the series length and kept at 1 or more: at 250 Hz, 1000 samples give 500, while
    // 300 samples give 300.
    const std::uint64_t two_seconds = saturating_u64(2.0 * fs);
    return static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(two_seconds, n_samples), 1));
}

// The spectrum must come from the same row at the same scale, since only the samples are scaled
// here. `highpass` and `work` are scratch for the call and must not be shared between threads.
ChannelQuality channel_quality_metrics(std::span<const double> row, double scale, std::span<const double> freqs,
                                       std::span<const double> psd, double line_frequency, SosFilter& highpass,
                                       std::vector<double>& work) {
    const std::size_t n = row.size();
    const double inv_n = 1.0 / static_cast<double>(n);
    // The working buffer always gets its own copy: the high-pass filters it in place.
    work.resize(n);
    if (is_unit(scale)) std::copy(row.begin(), row.end(), work.begin());
    else
        for (std::size_t i = 0; i < n; ++i) work[i] = row[i] * scale;

    ChannelQuality q;
    // The offset is measured before filtering, because the high-pass removes the mean.
    const Moments raw = moments(work, inv_n);
    q.offset = raw.mean;
    // A nearly constant channel only has its mean removed, which leaves its spread unchanged. A
    // channel with more spread but under 4 samples goes on unfiltered.
    if (raw.std_dev < kFlatStdDev) {
        for (double& v : work) v = v - raw.mean;
    } else if (n >= 4) {
        dsp::sos_filtfilt(highpass, std::span<double>(work));
    }
    const Moments filtered = moments(work, inv_n);

    q.main_noise = dsp::integrate_band(freqs, psd, kNoiseLow, kNoiseHigh);
    // With a line at 50 Hz the band is 49 to 51 Hz.
    q.line_noise = dsp::integrate_band(freqs, psd, line_frequency - kLineHalfWidth, line_frequency + kLineHalfWidth);

    // This test comes before the flat one, so a flat channel with a non-finite noise value gets
    // NaN and not 1.
    if (!finite(q.offset) || !finite(q.main_noise) || !finite(q.line_noise) || !finite(filtered.std_dev)) {
        q.qi = std::nan("");
    } else if (filtered.std_dev < kFlatStdDev) {
        // A flat channel gets the upper limit of tanh, which is labelled "bad".
        q.qi = 1.0;
    } else {
        const double offset_term = q.offset / kOffsetScale;
        // Squaring the offset makes its sign irrelevant. With zero offset, a main noise of 62500
        // alone gives tanh(1), about 0.76, "warn"; adding a line noise of 10000 gives tanh(1.41),
        // about 0.89, "bad".
        q.qi = std::tanh(
            std::sqrt(offset_term * offset_term + q.main_noise / kMainNoiseScale + q.line_noise / kLineNoiseScale));
    }
    return q;
}

Result<QualityReport> quality_index(std::span<const double> samples, std::size_t n_channels, double fs, double scale) {
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (!std::isfinite(fs) || fs <= 0.0) return fail(CoreError::InvalidSamplingRate{fs});
    auto n_samples = samples_per_channel(samples.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (*n_samples < 2) return fail(CoreError::InsufficientData{*n_samples, 2});

    const dsp::WelchParams params{two_second_segment(*n_samples, fs), std::nullopt, dsp::DetrendMode::Constant,
                                  dsp::PsdScaling::Density};
    std::vector<dsp::WelchSpectrum> spectra(n_channels);
    auto computed = pool::for_each_row_with(
        n_channels, pool::Spread::Always, [] { return SpectrumTask{}; },
        [&](SpectrumTask& task, std::size_t c) {
            spectra[c] = channel_psd(row_of(samples, *n_samples, c), scale, params, fs, task);
        });
    if (!computed) return Unexpected(computed.error());

    // The mean spectrum and the line frequency, on the calling thread between the two passes.
    std::size_t n_bins = spectra[0].psd.size();
    // The shortest spectrum sets the bin count, so no channel is read past its end below.
    for (const auto& spectrum : spectra) n_bins = std::min(n_bins, spectrum.psd.size());
    std::vector<double> mean(n_bins);
    const double inv_channels = 1.0 / static_cast<double>(n_channels);
    for (std::size_t k = 0; k < n_bins; ++k) {
        // Channels are added in index order on one thread, so the mean does not depend on the
        // worker count.
        double sum = spectra[0].psd[k];
        for (std::size_t c = 1; c < n_channels; ++c) sum += spectra[c].psd[k];
        mean[k] = sum * inv_channels;
    }
    // The frequencies are cut to the mean's length so that both describe the same bins. Every
    // channel is then measured against this one line frequency.
    const double line = strongest_frequency(std::span<const double>(spectra[0].freqs).first(n_bins), mean,
                                            kLineSearchLow, kLineSearchHigh, kDefaultLine);

    // Designed once, so a design error returns before the second pass starts.
    auto designed = design_filter(FilterSpec{kHighpassCutoff, std::nullopt, 2, fs, FilterType::HighPass});
    if (!designed) return Unexpected(designed.error());

    std::vector<ChannelQuality> metrics(n_channels);
    struct MetricsTask {
        std::vector<double> work;
        SosFilter highpass;  // each task filters with its own copy of the sections and scratch
    };
    auto measured = pool::for_each_row_with(
        n_channels, pool::Spread::Always,
        [&] {
            // The captured design is only copied from, so tasks can start at the same time.
            return MetricsTask{{}, *designed};
        },
        [&](MetricsTask& task, std::size_t c) {
            metrics[c] = channel_quality_metrics(row_of(samples, *n_samples, c), scale, spectra[c].freqs,
                                                 spectra[c].psd, line, task.highpass, task.work);
        });
    if (!measured) return Unexpected(measured.error());

    QualityReport report;
    for (const ChannelQuality& q : metrics) {
        // Appending in channel order keeps index c on the same channel in all five lists.
        report.qi.push_back(q.qi);
        report.offset.push_back(q.offset);
        report.main_noise.push_back(q.main_noise);
        report.line_noise.push_back(q.line_noise);
        report.labels.push_back(qi_label(q.qi));
    }
    return report;
}

}  // namespace tessal
