#pragma once
// Automatic transient artifact removal: a window slides over every channel; each window is split
// into a full wavelet packet tree, a threshold is derived from the spread of that window's own
// coefficients, the coefficients above it are removed, attenuated or shrunk, and the rebuilt windows
// are merged by Hamming-weighted overlap-add.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../buffer.hpp"
#include "../error.hpp"
#include "../wavelet.hpp"
#include "threshold.hpp"

namespace tessal::atar {

// The settings of one call; only read by the rows.
struct AtarParams {
    // The Hamming window of winsize values, shared read-only; may stay empty when no row is at
    // least winsize long (no row then reaches the windows).
    std::shared_ptr<const std::vector<double>> window;
    std::array<double, 2> ipr{25.0, 75.0};  // percent
    std::uint64_t winsize = 128;
    std::uint64_t step_size = 64;
    double beta = 0.1;
    double k1 = 10.0;
    double k2 = 100.0;
    std::uint64_t max_level = 3;
    double control_c = 100.0;
    double bf = 2.0;
    double gf = 0.8;
    AtarMode mode = AtarMode::Soft;
    wavelet::Wavelet wavelet = wavelet::Wavelet::Db3;
};

// What one worker task reuses for every row and window it processes.
struct AtarScratch {
    std::vector<double> padded;
    std::vector<double> acc;
    std::vector<double> wacc;
    wavelet::PacketTree tree;
    std::vector<std::size_t> leaf_nodes;
    std::vector<double> percentile;
    std::vector<double> rebuilt;
    // What the windows of the current row met, to tell why a row's result is not finite.
    bool coefficients_overflowed = false;
    std::optional<double> infinite_threshold;  // the first one
};

// Where the rows handed to the channel processing come from, which decides what a NaN or infinity
// among them says about the caller's samples.
enum class RowOrigin : std::uint8_t {
    Input,              // the samples themselves, or a prefilter of samples that held NaN or infinity
    FinitePrefiltered,  // a prefilter of all-finite samples: a non-finite value is its overflow
};

// The order-2 zero-phase Butterworth high-pass at hp_cutoff that the module functions run over every
// channel first, in place; the design's errors come before the samples are looked at. Returns the
// origin of the filtered rows, found by a scan of the samples before they are overwritten.
Result<RowOrigin> prefilter_in_place(std::span<double> samples, std::size_t n_channels, double hp_cutoff, double fs);

// The symmetric Hamming window of n values (both ends 0.08; n = 1 gives [1.0], n = 0 nothing), built
// on the first request for n and shared until the process ends.
std::shared_ptr<const std::vector<double>> hamming_window_cached(std::uint64_t n);

// Fetches the window the settings need, but only when rows of n_samples reach the windows at all:
// a winsize beyond every row never allocates its window.
void fetch_window(AtarParams& params, std::size_t n_samples);

// The checks of the module function with every setting, in its order; the first failure is returned.
Result<void> check_settings(const AtarParams& params);

// The settings the data-driven entry derives: k1 from the prefiltered samples (adaptive_k1), k2 =
// 2 k1, winsize the given one or 3 fs, and the defaults for everything else. No checks.
double adaptive_k1(std::span<const double> prefiltered);
std::uint64_t adaptive_winsize(double fs);
AtarParams adaptive_params(double k1, std::uint64_t winsize, AtarMode mode);

// Windows over a row of n samples: they start at 0, step, 2 step, ... up to n - (winsize mod 2).
// Expects n >= winsize >= 1 and step >= 1.
std::uint64_t window_count(std::uint64_t n, std::uint64_t winsize, std::uint64_t step);

// One channel of n values into out (n values). A row shorter than winsize, or any row when winsize
// is 0, is copied; non-finite samples fail the row whatever its length (unless winsize is 0 and they
// came with the input), as input holding NaN or infinity or, for rows of a finite input's prefilter,
// as values too large for the prefilter. A processed row whose result is not finite fails as values
// too large for the packet tree, or, when no coefficient overflowed, as settings that give a window a
// threshold of -inf: finite rows never give a non-finite result.
Result<void> atar_row(std::span<const double> x, const AtarParams& params, std::span<double> out, AtarScratch& scratch,
                      RowOrigin origin = RowOrigin::Input);

// Every row of the row-major samples on the worker pool, whatever the row count; the first failing
// row's error discards the whole output.
Result<Buffer> atar_channels(std::span<const double> data, std::size_t n_channels, const AtarParams& params,
                             RowOrigin origin = RowOrigin::Input);

}  // namespace tessal::atar
