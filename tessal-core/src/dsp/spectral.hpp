#pragma once
// Welch power spectra of one series, band integration of a spectrum, and the two process-wide caches
// the spectra share: periodic Hann windows and forward FFT plans, one of each per segment length.
//
// The caches each have one mutex, held only to look up, build or insert an entry and never together
// (the plan cache's mutex is the FFTW planner lock); windows and plans are shared read-only, so any
// number of threads compute spectra at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fft.hpp"

namespace tessal::dsp {

// Unknown codes act as None.
enum class DetrendMode : std::uint8_t { Constant = 0, Linear = 1, None = 2 };
// Density: units^2/Hz (divided by fs * sum_sq); Spectrum: units^2 (divided by sum^2). Unknown codes act as Density.
enum class PsdScaling : std::uint8_t { Density = 0, Spectrum = 1 };

struct WelchParams {
    // The segment length used is min(nperseg, series length).
    std::uint64_t nperseg = 0;
    // Absent: half the segment length; more than the segment length minus one acts as that.
    std::optional<std::uint64_t> noverlap = std::nullopt;
    DetrendMode detrend_mode = DetrendMode::Constant;
    PsdScaling scaling = PsdScaling::Density;
};

// The buffers one spectrum is computed in. Its owner reuses it for any number of calls, one at a time;
// storage only grows when a longer segment comes.
struct WelchWorkspace {
    std::vector<double> accumulator;    // per bin, the sum over segments of the one-sided |X|^2
    fft::ComplexBuffer segment_buffer;  // one windowed segment, then its spectrum
};

struct WelchSpectrum {
    std::vector<double> freqs;
    std::vector<double> psd;
};

// The Welch spectrum of x: n = min(nperseg, len(x)) samples per segment, whole segments only, each
// detrended and multiplied by the periodic Hann window; bins 0 .. n/2 of the one-sided spectrum,
// averaged over the segments. freqs and psd are emptied, then receive n/2 + 1 values each (none when
// nperseg is 0 or x is empty). fs is not checked.
void welch_psd_into(std::span<const double> x, const WelchParams& params, WelchWorkspace& workspace,
                    std::vector<double>& freqs, std::vector<double>& psd, double fs);
WelchSpectrum welch_psd(std::span<const double> x, const WelchParams& params, double fs);

// Trapezoidal integral of psd over the entries with fmin <= freq <= fmax (a NaN frequency is never in
// band), joining consecutive in-band entries. 0.0 unless fmax > fmin, len >= 2 and the lengths match.
double integrate_band(std::span<const double> freqs, std::span<const double> psd, double fmin, double fmax);

// Power of x between fmin and fmax from its Welch density with two-second segments; 0.0 for a
// non-finite or non-positive fs.
double bandpower(std::span<const double> x, double fs, double fmin, double fmax);

struct HannWindow {
    std::vector<double> window;  // the periodic window: the denominator is n, not n - 1
    double sum = 0.0;
    double sum_sq = 0.0;
};

class HannWindowCache {
public:
    // The window of length n >= 1, built on the first request for n and kept until the process ends.
    static std::shared_ptr<const HannWindow> get(std::size_t n);
};

class FftPlanCache {
public:
    // The forward plan of length n >= 1, made on the first request for n and kept until the process ends.
    static std::shared_ptr<const fft::Plan> forward(std::size_t n);
};

}  // namespace tessal::dsp
