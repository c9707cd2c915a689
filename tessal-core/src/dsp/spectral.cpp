/*
 * Estimates power spectra by Welch's method and integrates them over a frequency band.
 * welch_psd_into fetches a window and a plan for the segment length from two process-wide tables,
 * then detrends, windows, transforms and accumulates one segment after another before scaling the
 * sum. bandpower chains that estimate with integrate_band. The tables are the shared mutable state
 * and are reached under their locks; the numeric work runs outside them on buffers the caller
 * owns.
 */
#include "spectral.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "../saturating.hpp"

namespace tessal::dsp {

namespace {

using fft::Complex;

// Also takes the two sums that welch_psd_into scales by. For n = 4 the window is 0, 0.5, 1, 0.5,
// with sum 2 and sum_sq 1.5. Length 1 is set by hand because the formula would give 0, and the
// scale would then divide by zero.
HannWindow build_hann_window(std::size_t n) {
    HannWindow hann;
    hann.window.resize(n);
    if (n == 1) {
        hann.window[0] = 1.0;
    } else {
        const double length = static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            hann.window[i] = (1.0 - std::cos((static_cast<double>(i) * 6.283185307179586) / length)) * 0.5;
        }
    }
    for (double w : hann.window) {
        hann.sum += w;
        hann.sum_sq += w * w;
    }
    return hann;
}

// Both tables are never destroyed: other threads may still compute spectra while the process exits.
struct WindowTable {
    std::mutex mutex;
    std::unordered_map<std::size_t, std::shared_ptr<const HannWindow>> entries;
};

WindowTable& window_table() {
    // Initialisation of a local static is thread-safe, so first calls from several threads agree
    // on one table and one mutex.
    static WindowTable* table = new WindowTable();
    return *table;
}

// Guarded by the FFTW planner lock, which is the plan cache's one mutex.
std::unordered_map<std::size_t, std::shared_ptr<const fft::Plan>>& plan_table() {
    // The caller must hold the planner lock for as long as it uses the returned reference, not
    // just for the call.
    static auto* table = new std::unordered_map<std::size_t, std::shared_ptr<const fft::Plan>>();
    return *table;
}

// Least-squares line through (t, x_t), t = 0 .. n-1, in closed form; the sums of t are taken once per call.
struct LinearDetrend {
    double length;
    // The sum 0 + 1 + ... + (n - 1), which is 6 for n = 4.
    double sum_t;
    // n times the sum of t^2, minus sum_t^2: for n = 4, 14 * 4 - 36 = 20. It is 0 for n = 1, where
    // no slope can be determined.
    double denom;

    explicit LinearDetrend(std::size_t n) : length(static_cast<double>(n)) {
        const double s = length;
        sum_t = 0.5 * ((s - 1.0) * s);
        denom = (((2.0 * s - 1.0) * ((s - 1.0) * s)) / 6.0) * s - sum_t * sum_t;
    }

    // Fits the line in one pass and writes the windowed residual in a second. For x = 1, 3, 5, 7:
    // sx = 16 and stx = 34, so slope = (34 * 4 - 6 * 16) / 20 = 2 and intercept = (16 - 6 * 2) / 4
    // = 1, leaving zeros.
    void apply(std::span<const double> x, std::span<const double> window, std::span<Complex> out) const {
        double sx = 0.0;
        double stx = 0.0;
        for (std::size_t t = 0; t < x.size(); ++t) {
            sx += x[t];
            stx += static_cast<double>(t) * x[t];
        }
        // These values stay when denom is about zero: a flat line at the mean, so a one-sample
        // segment becomes 0 instead of dividing by zero.
        double slope = 0.0;
        double intercept = sx / length;
        if (std::fabs(denom) > 1e-12) {
            slope = (stx * length - sum_t * sx) / denom;
            intercept = (sx - sum_t * slope) / length;
        }
        for (std::size_t t = 0; t < x.size(); ++t) {
            const double v = x[t] - (static_cast<double>(t) * slope + intercept);
            out[t] = Complex(v * window[t], 0.0);
        }
    }
};

void constant_detrend(std::span<const double> x, std::span<const double> window, std::span<Complex> out, double mean) {
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = Complex((x[t] - mean) * window[t], 0.0);
}

// Segments whose means are summed side by side: each sum runs in index order on its own, and the
// segments' additions overlap instead of waiting one after the other.
constexpr std::size_t kMeanGroup = 4;

// The means of R segments of n values that start `step` apart from x.
template <std::size_t R>
void segment_means(const double* x, std::size_t step, std::size_t n, double* means) {
    // Segments may overlap, so one sample can enter several of these sums.
    double sums[R];
    for (std::size_t r = 0; r < R; ++r) sums[r] = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t r = 0; r < R; ++r) sums[r] += x[r * step + t];
    }
    for (std::size_t r = 0; r < R; ++r) means[r] = sums[r] / static_cast<double>(n);
}

void segment_means(const double* x, std::size_t step, std::size_t n, std::size_t count, double* means) {
    switch (count) {
    case 1: return segment_means<1>(x, step, n, means);
    case 2: return segment_means<2>(x, step, n, means);
    case 3: return segment_means<3>(x, step, n, means);
    // Also serves as the case for 4, so count must lie in 1 .. kMeanGroup; more would leave means
    // unfilled.
    default: return segment_means<4>(x, step, n, means);
    }
}

void no_detrend(std::span<const double> x, std::span<const double> window, std::span<Complex> out) {
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = Complex(x[t] * window[t], 0.0);
}

double squared_magnitude(Complex z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Adds the one-sided |X_k|^2 of bins 0 .. n/2: all but DC and (for even n) Nyquist count twice.
void fold_one_sided(std::span<const Complex> spectrum, std::vector<double>& accumulator) {
    const std::size_t n = spectrum.size();
    accumulator[0] += squared_magnitude(spectrum[0]);
    if (n % 2 == 0) accumulator[n / 2] += squared_magnitude(spectrum[n / 2]);
    // The bound leaves out the Nyquist bin, which was added once above: n = 8 doubles bins 1 .. 3,
    // n = 5 doubles bins 1 and 2, and n = 1 doubles none.
    for (std::size_t k = 1; k <= (n - 1) / 2; ++k) accumulator[k] += 2.0 * squared_magnitude(spectrum[k]);
}

}  // namespace

std::shared_ptr<const HannWindow> HannWindowCache::get(std::size_t n) {
    WindowTable& table = window_table();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(n);
    if (it == table.entries.end()) {
        // Built while the lock is held, so threads asking for the same new length wait and then
        // share one window.
        it = table.entries.emplace(n, std::make_shared<const HannWindow>(build_hann_window(n))).first;
    }
    return it->second;
}

std::shared_ptr<const fft::Plan> FftPlanCache::forward(std::size_t n) {
    // Held across the making of the plan as well as the lookup, since FFTW's planner must not run
    // in several threads at once.
    fft::PlannerLock lock;
    auto& table = plan_table();
    auto it = table.find(n);
    if (it == table.end()) it = table.emplace(n, std::make_shared<const fft::Plan>(n, fft::Direction::Forward)).first;
    return it->second;
}

void welch_psd_into(std::span<const double> x, const WelchParams& params, WelchWorkspace& workspace,
                    std::vector<double>& freqs, std::vector<double>& psd, double fs) {
    // Emptied before the early return, so a reused vector never keeps the values of an earlier
    // call.
    freqs.clear();
    psd.clear();
    if (params.nperseg == 0 || x.empty()) return;
    const std::size_t length = x.size();
    const std::size_t n = params.nperseg < length ? static_cast<std::size_t>(params.nperseg) : length;

    // The window cache, then the plan cache: one lock after the other, never both.
    const std::shared_ptr<const HannWindow> hann = HannWindowCache::get(n);
    const double scale = params.scaling == PsdScaling::Spectrum ? hann->sum * hann->sum : hann->sum_sq * fs;
    // The cap at n - 1 keeps step at 1 or more; a step of 0 would never end the segment loop. With
    // n = 256 and no overlap given, step is 128, and 1000 samples yield 6 segments, starting at 0
    // .. 640.
    const std::uint64_t overlap = std::min<std::uint64_t>(params.noverlap.value_or(n / 2), n - 1);
    const std::size_t step = n - static_cast<std::size_t>(overlap);
    const std::shared_ptr<const fft::Plan> plan = FftPlanCache::forward(n);

    const std::size_t n_bins = n / 2 + 1;
    workspace.accumulator.assign(n_bins, 0.0);
    workspace.segment_buffer.assign(n, Complex(0.0, 0.0));
    const std::span<const double> window(hann->window);
    const std::span<Complex> buffer(workspace.segment_buffer);
    const LinearDetrend linear(n);

    // 64-bit: with a step of one sample, a long series has more segments than a 32-bit counter holds.
    std::uint64_t segments = 0;
    double means[kMeanGroup];
    // n is at most length, so at least one segment runs and the division by segments below is by 1
    // or more.
    for (std::size_t start = 0; start + n <= length; start += step) {
        const std::span<const double> segment = x.subspan(start, n);
        const std::size_t in_group = segments % kMeanGroup;
        if (params.detrend_mode == DetrendMode::Constant && in_group == 0) {
            // Segments still to come, this one included, so that the group does not read past the
            // end. With 1000 samples, n = 256 and step = 128, the group starting at 512 has 232 /
            // 128 + 1 = 2.
            const std::size_t left = (length - start - n) / step + 1;
            segment_means(x.data() + start, step, n, std::min(left, kMeanGroup), means);
        }
        switch (params.detrend_mode) {
        case DetrendMode::Constant: constant_detrend(segment, window, buffer, means[in_group]); break;
        case DetrendMode::Linear: linear.apply(segment, window, buffer); break;
        default: no_detrend(segment, window, buffer); break;
        }
        // Transforms the buffer in place; the next segment overwrites all n entries, so nothing
        // carries over.
        plan->execute(buffer);
        fold_one_sided(buffer, workspace.accumulator);
        ++segments;
    }

    const double inv_scale = 1.0 / scale;
    const double inv_count = 1.0 / static_cast<double>(segments);
    const double df = fs / static_cast<double>(n);
    freqs.reserve(n_bins);
    psd.reserve(n_bins);
    for (std::size_t k = 0; k < n_bins; ++k) {
        freqs.push_back(static_cast<double>(k) * df);
        psd.push_back((workspace.accumulator[k] * inv_scale) * inv_count);
    }
}

WelchSpectrum welch_psd(std::span<const double> x, const WelchParams& params, double fs) {
    WelchWorkspace workspace;
    WelchSpectrum spectrum;
    welch_psd_into(x, params, workspace, spectrum.freqs, spectrum.psd, fs);
    return spectrum;
}

double integrate_band(std::span<const double> freqs, std::span<const double> psd, double fmin, double fmax) {
    // Written as a negated comparison so that a NaN bound also returns 0.0.
    if (!(fmax > fmin) || freqs.size() < 2 || freqs.size() != psd.size()) return 0.0;
    double area = 0.0;
    bool started = false;
    double f_prev = 0.0;
    double p_prev = 0.0;
    for (std::size_t i = 0; i < freqs.size(); ++i) {
        const double f = freqs[i];
        if (!(fmin <= f && f <= fmax)) continue;
        // Band edges are not interpolated: the area runs from the first to the last in-band entry,
        // and a single one gives 0. Frequencies 1, 2, 3 with densities 2, 4, 6 give 3 + 5 = 8.
        if (started) area += (f - f_prev) * ((p_prev + psd[i]) * 0.5);
        f_prev = f;
        p_prev = psd[i];
        started = true;
    }
    return area;
}

double bandpower(std::span<const double> x, double fs, double fmin, double fmax) {
    if (!std::isfinite(fs) || fs <= 0.0) return 0.0;
    std::uint64_t nperseg = saturating_u64(2.0 * fs);
    // Two seconds of samples, cut to the series: fs = 250 asks for 500, which puts bins 0.5 Hz
    // apart. The floor of 1 keeps the segment length from being 0.
    nperseg = std::max<std::uint64_t>(std::min<std::uint64_t>(nperseg, x.size()), 1);
    const WelchSpectrum spectrum =
        welch_psd(x, WelchParams{nperseg, std::nullopt, DetrendMode::Constant, PsdScaling::Density}, fs);
    return integrate_band(spectrum.freqs, spectrum.psd, fmin, fmax);
}

}  // namespace tessal::dsp
