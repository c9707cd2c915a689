/*
 * Removes sinusoids at and around one line frequency by fitting and subtracting them in
 * half-overlapping segments of about 10 seconds, or in one segment when the row is shorter.
 * notch_spectrum_fit checks the input, lays out the segments and builds their weights and a
 * SegmentModel per segment length before the channel tasks start; the tasks only read these. Each
 * task runs clean_segment over its row and adds every result, times its weight, to the output. The
 * weights covering a sample sum to 1 up to rounding, so nothing is divided afterwards.
 */
#include "cleanline.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dsp/fft.hpp"
#include "dsp/slepian.hpp"
#include "dsp/stats.hpp"
#include "nan_order.hpp"
#include "pool.hpp"
#include "sample_matrix.hpp"
#include "saturating.hpp"
#include "text.hpp"

namespace tessal {

namespace {

using dsp::fft::Complex;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSegmentSeconds = 10.0;

// One bin to remove from a segment: its index, and the angular step of its sinusoid per sample.
struct RemovedBin {
    std::size_t bin;
    double step;
};

// What every segment of one length shares: its tapers, their sums, the bins to remove and the plan.
struct SegmentModel {
    std::size_t length = 0;
    // Pointers into the caller's TaperSet, which must outlive the model unchanged. Odd-order
    // tapers are antisymmetric and sum to zero, so they would add nothing to a fit weighted by
    // taper sums.
    std::vector<const std::vector<double>*> even_tapers;  // h_0, h_2, h_4, ...
    std::vector<double> taper_sums;                       // the sum of each even taper
    // Denominator of the least-squares amplitude in clean_segment.
    double sum_of_squares = 0.0;
    std::vector<RemovedBin> bins;
    std::optional<dsp::fft::Plan> plan;
};

// The bins of an n-point segment to remove: the one nearest the line (the lowest of equal
// distances), then every other one strictly inside the notch, ascending.
std::vector<RemovedBin> removed_bins(std::size_t n, double srate, double line_freq, double notch_width) {
    // With n = 2500 at 250 Hz the bins lie 0.1 Hz apart, so a 50 Hz line falls on bin 500, whose
    // step is 2 pi * 500 / 2500, about 1.257 radians.
    const double resolution = 1.0 / (static_cast<double>(n) * (1.0 / srate));
    auto frequency = [&](std::size_t b) { return static_cast<double>(b) * resolution; };
    auto step = [&](std::size_t b) { return (frequency(b) * kTwoPi) / srate; };
    const std::size_t last = n / 2;
    std::size_t nearest = 0;
    double best = std::fabs(frequency(0) - line_freq);
    for (std::size_t b = 1; b <= last; ++b) {
        const double distance = std::fabs(frequency(b) - line_freq);
        if (distance < best) {
            best = distance;
            nearest = b;
        }
    }
    std::vector<RemovedBin> bins{{nearest, step(nearest)}};
    const double lo = line_freq - notch_width * 0.5;
    const double hi = line_freq + notch_width * 0.5;
    // A notch of 0.5 Hz around 50 Hz spans 49.75 to 50.25 and yields bins 498 to 502. A zero,
    // negative or NaN width passes no bin here and leaves only the nearest one.
    for (std::size_t b = 0; b <= last; ++b) {
        if (b != nearest && lo < frequency(b) && frequency(b) < hi) bins.push_back({b, step(b)});
    }
    return bins;
}

SegmentModel segment_model(const dsp::TaperSet& tapers, std::size_t n, double srate, double line_freq,
                           double notch_width) {
    SegmentModel model;
    model.length = n;
    for (std::size_t k = 0; k < tapers.size(); k += 2) {
        model.even_tapers.push_back(&tapers[k]);
        double sum = 0.0;
        for (double h : tapers[k]) sum += h;
        model.taper_sums.push_back(sum);
    }
    for (double h : model.taper_sums) model.sum_of_squares += h * h;
    model.bins = removed_bins(n, srate, line_freq, notch_width);
    model.plan.emplace(n, dsp::fft::Direction::Forward);
    return model;
}

// The work buffers of one task, reused for every segment of every channel it handles.
struct ChannelScratch {
    dsp::fft::ComplexBuffer spectrum;
    std::vector<double> cleaned;
    std::vector<Complex> amplitude;  // one per removed bin
};

// Cleans segment x (its raw samples) into scratch.cleaned.
void clean_segment(std::span<const double> x, const SegmentModel& model, ChannelScratch& scratch) {
    const std::size_t n = x.size();
    // The mean is taken off only for the fit, so that an offset does not leak into the bins; the
    // subtraction below starts from the raw samples and keeps the offset.
    const double mean = dsp::row_mean(x);

    const std::span<Complex> buffer = std::span<Complex>(scratch.spectrum).first(n);
    std::vector<Complex>& amplitude = scratch.amplitude;
    // -0.0 is the exact identity of addition: starting from +0.0 would turn a first term of -0.0
    // into +0.0, and atan2 below tells the two apart.
    amplitude.assign(model.bins.size(), Complex(-0.0, -0.0));
    const double root2 = std::sqrt(2.0);
    for (std::size_t l = 0; l < model.even_tapers.size(); ++l) {
        const std::vector<double>& h = *model.even_tapers[l];
        for (std::size_t j = 0; j < n; ++j) buffer[j] = Complex((x[j] - mean) * h[j], 0.0);
        model.plan->execute(buffer);
        const double weight = model.taper_sums[l];
        for (std::size_t i = 0; i < model.bins.size(); ++i) {
            const std::size_t b = model.bins[i].bin;
            double re = buffer[b].real();
            double im = buffer[b].imag();
            if (b == 0 || (n % 2 == 0 && b == n / 2)) {
                re = re / root2;
                im = im / root2;
            }
            // Numerator of the regression of the tapered spectra on the taper sums. All bins are
            // fitted from the same untouched segment, so removing one does not alter the estimate
            // of another.
            amplitude[i] = Complex(amplitude[i].real() + weight * re, amplitude[i].imag() + weight * im);
        }
    }

    std::vector<double>& c = scratch.cleaned;
    c.assign(x.begin(), x.end());
    for (std::size_t i = 0; i < model.bins.size(); ++i) {
        const double re = amplitude[i].real() / model.sum_of_squares;
        const double im = amplitude[i].imag() / model.sum_of_squares;
        // A real sinusoid splits its amplitude evenly between its positive and negative frequency,
        // hence the factor 2. The phase refers to the segment's first sample, which is why j
        // counts from 0 in the subtraction.
        const double amp = std::hypot(2.0 * re, 2.0 * im);
        const double phase = std::atan2(2.0 * im, 2.0 * re);
        const double w = model.bins[i].step;
        for (std::size_t j = 0; j < n; ++j) c[j] = c[j] - std::cos(static_cast<double>(j) * w + phase) * amp;
    }
}

}  // namespace

std::vector<double> normalized_hann_window(std::size_t length, std::size_t hop) {
    // Either denominator is twice the hop when hop = length / 2, which makes the overlapped
    // windows sum to a constant: length 4 gives 0, 0.5, 1, 0.5 and length 5 gives 0, 0.5, 1, 0.5,
    // 0. The max avoids dividing by zero at length 1.
    const std::size_t denominator = length % 2 == 0 ? length : std::max<std::size_t>(length - 1, 1);
    const double d = static_cast<double>(denominator);
    std::vector<double> w(length);
    for (std::size_t i = 0; i < length; ++i) w[i] = 0.5 - std::cos((static_cast<double>(i) * kTwoPi) / d) * 0.5;
    if (hop == 0) return w;

    // sums[j] is the total weight that sample j of a hop gets from all windows overlapping it;
    // dividing by the median of these totals brings them to about 1.
    std::vector<double> sums(hop);
    for (std::size_t j = 0; j < hop; ++j) {
        double s = 0.0;
        for (std::size_t i = j; i < length; i += hop) s += w[i];
        sums[j] = s;
    }
    std::sort(sums.begin(), sums.end(), less_nan_last);
    const double median = hop % 2 == 1 ? sums[hop / 2] : (sums[hop / 2 - 1] + sums[hop / 2]) * 0.5;
    // A zero median leaves the window unscaled instead of filling it with infinities and NaN.
    if (!(median == 0.0)) {
        for (double& v : w) v = v / median;
    }
    return w;
}

// One weight row per segment. `window` must hold `length` values, and no start may exceed n. The
// edge segments also take the weight of their absent neighbours, since the window alone would fade
// the row out at both ends.
std::vector<std::vector<double>> overlap_add_weights(std::span<const std::size_t> starts, std::size_t n,
                                                     std::size_t length, std::span<const double> window,
                                                     std::size_t hop) {
    std::vector<std::vector<double>> weights;
    weights.reserve(starts.size());
    for (std::size_t s = 0; s < starts.size(); ++s) {
        const bool first = s == 0;
        const bool last = s + 1 == starts.size();
        // The last segment runs to the end of the row and may be longer than the window. For n =
        // 11, length 4 and hop 2 it starts at 6 with d = 5, and its weights become 0, 0.5, 1, 1,
        // 1.
        const std::size_t d = last ? n - starts[s] : length;
        std::vector<double> weight(d, 0.0);
        for (std::size_t i = 0; i < std::min(d, length); ++i) weight[i] = window[i];
        if (hop > 0 && last) {  // the weight of later segments that do not exist
            for (std::size_t shift = hop; shift < d; shift += hop) {
                for (std::size_t i = shift; i < std::min(d, shift + length); ++i) weight[i] += window[i - shift];
            }
        }
        if (hop > 0 && first) {  // the weight of earlier segments that do not exist
            // In the same example the first segment's 0, 0.5, 1, 0.5 becomes 1, 1, 1, 0.5. A lone
            // segment goes through both corrections and ends up with 1 everywhere.
            for (std::size_t shift = hop; shift < length; shift += hop) {
                for (std::size_t i = 0; i < std::min(d, length - shift); ++i) weight[i] += window[i + shift];
            }
        }
        weights.push_back(std::move(weight));
    }
    return weights;
}

Result<Buffer> notch_spectrum_fit(std::span<const double> samples, std::size_t n_channels, double srate,
                                  double line_freq, double notch_width) {
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (!std::isfinite(srate) || srate <= 0.0) return fail(CoreError::InvalidSamplingRate{srate});
    if (!std::isfinite(line_freq) || line_freq <= 0.0 || line_freq >= srate / 2.0) {
        return invalid_parameter(cat("line frequency ", line_freq, " must be in (0, fs/2)"));
    }
    if (samples.empty()) return fail(CoreError::DimensionMismatch{0, n_channels});
    auto n_samples = samples_per_channel(samples.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    const std::size_t n = *n_samples;
    const std::uint64_t ten_seconds = std::max<std::uint64_t>(1, saturating_u64(std::ceil(kSegmentSeconds * srate)));
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(n, ten_seconds));
    // Two samples are the least that give a hop of 1; with a hop of 0 the loop over the starts
    // would never end.
    if (length <= 1) return fail(CoreError::InsufficientData{n, 2});
    const std::size_t hop = length / 2;

    const std::vector<double> window = normalized_hann_window(length, hop);
    std::vector<std::size_t> starts;
    for (std::size_t s = 0; s + length <= n; s += hop) starts.push_back(s);
    // Since length <= n there is at least one start. The last segment takes the leftover samples,
    // so it has at least length and fewer than length + hop of them: 9000 samples at 250 Hz give a
    // last start of 6250 and 2750 samples.
    const std::size_t last_length = n - starts.back();
    const std::vector<std::vector<double>> weights = overlap_add_weights(starts, n, length, window, hop);

    const dsp::TaperSet tapers = dsp::dpss_tapers(length);
    const SegmentModel model = segment_model(tapers, length, srate, line_freq, notch_width);
    // Declared outside the branch and before the model, because last_model points into these
    // tapers for as long as the tasks run.
    dsp::TaperSet last_tapers;
    std::optional<SegmentModel> last_model;
    if (last_length != length) {
        last_tapers = dsp::dpss_tapers(last_length);
        last_model.emplace(segment_model(last_tapers, last_length, srate, line_freq, notch_width));
    }

    Buffer out(samples.size());
    const std::size_t longest = std::max(length, last_length);
    auto cleaned = pool::for_each_row_with(
        n_channels, pool::Spread::FromThreshold,
        [longest] {
            // The same scratch serves both segment lengths, so the spectrum is sized for the
            // longer one; clean_segment sizes the two vectors itself.
            return ChannelScratch{dsp::fft::ComplexBuffer(longest), {}, {}};
        },
        [&](ChannelScratch& scratch, std::size_t channel) {
            const std::span<const double> row = row_of(samples, n, channel);
            const std::span<double> target = row_of(std::span<double>(out), n, channel);
            // Buffer elements start uninitialised, and the segments are accumulated into them.
            std::fill(target.begin(), target.end(), 0.0);
            for (std::size_t s = 0; s < starts.size(); ++s) {
                const bool last = s + 1 == starts.size();
                const SegmentModel& m = last && last_model ? *last_model : model;
                clean_segment(row.subspan(starts[s], m.length), m, scratch);
                const std::vector<double>& weight = weights[s];
                double* o = target.data() + starts[s];
                for (std::size_t i = 0; i < m.length; ++i) o[i] = o[i] + scratch.cleaned[i] * weight[i];
            }
        });
    if (!cleaned) return Unexpected(cleaned.error());
    return out;
}

}  // namespace tessal
