/*
 * Cleans rows of samples in overlapping windows and gives each failure an error that says which
 * stage produced it. A caller may first run prefilter_in_place and hand its RowOrigin on, so that
 * a later NaN can be blamed on the input or on the filter. fetch_window has to fill the settings
 * before atar_channels runs, because atar_row refuses a long enough row without a matching window.
 * atar_channels spreads the rows over the pool; atar_row pads one, sends its windows through
 * process_window and divides the accumulated sums by their weights. Rows share read-only settings,
 * while the window cache is guarded by a mutex.
 */
#include "mod.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "../dsp/filters.hpp"
#include "../dsp/stats.hpp"
#include "../finite.hpp"
#include "../pool.hpp"
#include "../sample_matrix.hpp"
#include "../saturating.hpp"
#include "../text.hpp"

namespace tessal::atar {

namespace {

std::vector<double> build_hamming_window(std::uint64_t n) {
    // A single value would make `last` 0 and the cosine's argument 0/0, a NaN. For n = 0 the
    // subtraction below wraps around, harmlessly, since the loop then has no passes.
    if (n == 1) return {1.0};
    std::vector<double> window(n);
    const double last = static_cast<double>(n - 1);
    for (std::uint64_t j = 0; j < n; ++j) {
        // At j = 0 and j = n - 1 the cosine is 1, giving 0.54 - 0.46 = 0.08; for n = 5 the middle
        // value, j = 2, has cosine -1 and gives 1.0.
        window[j] = std::cos((static_cast<double>(j) * 6.283185307179586) / last) * (-0.46) + 0.54;
    }
    return window;
}

// Never destroyed: other threads may still run rows while the process exits.
struct HammingWindowCache {
    std::mutex mutex;
    // Entries are never evicted, so each distinct winsize keeps its window in memory.
    std::unordered_map<std::uint64_t, std::shared_ptr<const std::vector<double>>> entries;
};

// The function-local static is initialised once even when several threads make the first call
// together.
HammingWindowCache& hamming_cache() {
    static auto* cache = new HammingWindowCache();
    return *cache;
}

constexpr const char* kNonFiniteInput = "input contains non-finite values (NaN or +/-inf)";
constexpr const char* kPrefilterOverflow = "input values are too large (the high-pass prefilter overflows)";
constexpr const char* kPacketTreeOverflow = "input values are too large (the wavelet packet tree overflows)";

// A non-finite row sample: the input's own NaN or infinity, or the prefilter's overflow.
Unexpected<CoreError> non_finite_row(RowOrigin origin) {
    return invalid_parameter(origin == RowOrigin::FinitePrefiltered ? kPrefilterOverflow : kNonFiniteInput);
}

// A non-finite result of finite samples. Coefficients grow by up to the square root of 2 a level,
// so values far below the float64 limit can reach it deep in the tree; with every coefficient
// finite, a threshold of -inf (from k1 and k2 that no check refuses) makes soft shrinkage NaN.
Unexpected<CoreError> non_finite_result(const AtarParams& params, const AtarScratch& s) {
    // Overflow is tested first: a window may also have met an infinite threshold, but then the
    // coefficients are the earlier cause.
    if (s.coefficients_overflowed || !s.infinite_threshold) return invalid_parameter(kPacketTreeOverflow);
    return invalid_parameter(cat("k1 ", params.k1, " and k2 ", params.k2, " give a window the threshold ",
                                 *s.infinite_threshold, ", under which its rebuilt samples are not numbers"));
}

void copy_row(std::span<const double> x, std::span<double> out) {
    // Input and output may be the same row, which std::copy does not allow as a destination, and
    // nothing needs moving then.
    if (x.data() != out.data()) std::copy(x.begin(), x.end(), out.begin());
}

// One window through the packet tree and the threshold rules; its rebuilt samples are added to the
// accumulators at ws, weighted by the window.
void process_window(std::span<const double> samples, std::size_t ws, const AtarParams& params,
                    std::span<const double> window, AtarScratch& s) {
    wavelet::decompose(samples, params.wavelet, params.max_level, s.tree);
    wavelet::leaves(s.tree, s.leaf_nodes);
    // The threshold comes from the leaves of the whole window together, so they are all gathered
    // here before the second pass below shrinks any of them.
    s.percentile.clear();
    for (std::size_t node : s.leaf_nodes) {
        std::span<const double> c = s.tree.coefficients(node);
        s.percentile.insert(s.percentile.end(), c.begin(), c.end());
    }
    if (!all_finite(s.percentile)) s.coefficients_overflowed = true;
    const double ipr = inter_percentile_range(s.percentile, params.ipr[0], params.ipr[1]);
    const double theta = threshold(ipr, params.beta, params.k1, params.k2, params.control_c);
    // Keeps only the first infinite threshold of the row, the one the error message quotes.
    if (std::isinf(theta) && !s.infinite_threshold) s.infinite_threshold = theta;
    for (std::size_t node : s.leaf_nodes) shrink(s.tree.coefficients(node), params.mode, theta, params.bf, params.gf);
    std::span<const double> y = wavelet::reconstruct(s.tree, s.rebuilt);
    double* acc = s.acc.data() + ws;
    double* wacc = s.wacc.data() + ws;
    for (std::size_t k = 0; k < y.size(); ++k) {
        acc[k] += y[k] * window[k];
        wacc[k] += window[k];
    }
}

}  // namespace

Result<RowOrigin> prefilter_in_place(std::span<double> samples, std::size_t n_channels, double hp_cutoff, double fs) {
    // Once filtered, an overflow of finite samples and a NaN of the input look alike.
    const RowOrigin origin = rows_all_finite(samples, n_channels) ? RowOrigin::FinitePrefiltered : RowOrigin::Input;
    auto done = dsp::highpass_prefilter(samples, samples, n_channels, hp_cutoff, fs);
    if (!done) return Unexpected(std::move(done).error());
    return origin;
}

std::shared_ptr<const std::vector<double>> hamming_window_cached(std::uint64_t n) {
    HammingWindowCache& cache = hamming_cache();
    // Held during the build as well, so simultaneous first requests for one size build it once;
    // requests for other sizes wait meanwhile.
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(n);
    if (it == cache.entries.end()) {
        it = cache.entries.emplace(n, std::make_shared<const std::vector<double>>(build_hamming_window(n))).first;
    }
    return it->second;
}

void fetch_window(AtarParams& params, std::size_t n_samples) {
    // The comparison mirrors atar_row, which copies rows with n < winsize: a row of exactly
    // winsize samples is processed and needs the window.
    if (n_samples >= params.winsize) params.window = hamming_window_cached(params.winsize);
}

Result<void> check_settings(const AtarParams& p) {
    if (p.winsize == 0) return invalid_parameter("winsize must be > 0");
    // Half of 1 in whole numbers is a step of 0, hence a message about step_size.
    if (p.winsize == 1) return invalid_parameter("step_size must be > 0 and <= winsize");
    if (p.k1 >= p.k2) return invalid_parameter("k1 must be < k2");
    if (p.ipr[0] >= p.ipr[1]) return invalid_parameter("ipr.0 must be < ipr.1");
    if (p.max_level == 0) return invalid_parameter("max_level must be >= 1");
    if (!(std::isfinite(p.bf) && p.bf > 1.0)) return invalid_parameter("bf must be a finite value > 1");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(p.gf > 0.0 && p.gf < 1.0)) return invalid_parameter("gf must be a finite value in (0, 1)");
    return {};
}

double adaptive_k1(std::span<const double> prefiltered) {
    // All channels together, in storage order, as one series.
    return dsp::row_std_dev(prefiltered);
}

std::uint64_t adaptive_winsize(double fs) { return saturating_u64(3.0 * fs); }

// For winsize 750 the step is 375, and for k1 = 12.5 k2 is 25. The window stays null until
// fetch_window is called.
AtarParams adaptive_params(double k1, std::uint64_t winsize, AtarMode mode) {
    AtarParams p;
    p.winsize = winsize;
    p.step_size = winsize / 2;
    p.k1 = k1;
    p.k2 = k1 + k1;
    p.mode = mode;
    return p;
}

std::uint64_t window_count(std::uint64_t n, std::uint64_t winsize, std::uint64_t step) {
    // For n = 10, winsize 5 and step 2 this is 9 / 2 + 1 = 5 windows, starting at 0, 2, 4, 6 and
    // 8. The last start never exceeds n, so every window ends within the n + winsize padded
    // samples.
    return (n - winsize % 2) / step + 1;
}

Result<void> atar_row(std::span<const double> x, const AtarParams& params, std::span<double> out, AtarScratch& scratch,
                      RowOrigin origin) {
    const std::uint64_t w = params.winsize;
    if (w == 0) {
        // The input's own NaN and infinities come back as they are; an overflow of finite input does not.
        if (origin == RowOrigin::FinitePrefiltered && !all_finite(x)) return invalid_parameter(kPrefilterOverflow);
        copy_row(x, out);
        return {};
    }
    if (params.step_size == 0) return invalid_parameter("step_size must be > 0");
    if (!all_finite(x)) return non_finite_row(origin);
    const std::size_t n = x.size();
    if (n < w) {
        copy_row(x, out);
        return {};
    }
    if (params.max_level == 0) return invalid_parameter("max_level must be >= 1");
    if (params.window == nullptr || params.window->size() != w) {
        return invalid_parameter(
            cat("the window has ", params.window ? params.window->size() : 0, " values, winsize is ", w));
    }
    const std::span<const double> window(*params.window);

    // Both ends mirrored with the edge sample repeated: half values before, w - half after.
    const std::size_t half = w / 2;
    // The right side takes the extra sample of an odd winsize. With w = 5 the row a b c d e
    // becomes b a | a b c d e | e d c. Since n >= w here, neither mirror reads outside the row.
    const std::size_t right = w - half;
    std::vector<double>& padded = scratch.padded;
    padded.resize(n + w);
    for (std::size_t j = 0; j < half; ++j) padded[j] = x[half - 1 - j];
    std::copy(x.begin(), x.end(), padded.begin() + static_cast<std::ptrdiff_t>(half));
    for (std::size_t j = 0; j < right; ++j) padded[half + n + j] = x[n - 1 - j];
    // The scratch still holds the previous row's sums and findings; without clearing them they
    // would leak into this row's samples and its error message.
    scratch.acc.assign(n + w, 0.0);
    scratch.wacc.assign(n + w, 0.0);
    scratch.coefficients_overflowed = false;
    scratch.infinite_threshold.reset();

    const std::uint64_t count = window_count(n, w, params.step_size);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t ws = i * params.step_size;
        process_window(std::span<const double>(padded).subspan(ws, w), ws, params, window, scratch);
    }

    for (std::size_t i = 0; i < n; ++i) {
        const double weight = scratch.wacc[half + i];
        // Skips the `half` mirrored samples in front. A step larger than winsize can leave samples
        // that no window covers; their weight is 0, and they become 0.0 instead of 0/0.
        out[i] = std::abs(weight) > 1e-12 ? scratch.acc[half + i] / weight : 0.0;
    }
    // By now `out` has been overwritten, so after this error it holds neither the input nor a
    // usable result.
    if (!all_finite(out)) return non_finite_result(params, scratch);
    return {};
}

Result<Buffer> atar_channels(std::span<const double> data, std::size_t n_channels, const AtarParams& params,
                             RowOrigin origin) {
    auto n_samples = samples_per_channel(data.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    Buffer out(data.size());
    if (data.empty()) return out;
    const std::span<double> rows(out);
    auto done = pool::for_each_row_with(
        n_channels, pool::Spread::Always, [] { return AtarScratch{}; },
        [&](AtarScratch& scratch, std::size_t r) {
            // Each task writes only its own row's slice of `out`, so the rows need no locking.
            return atar_row(row_of(data, *n_samples, r), params, row_of(rows, *n_samples, r), scratch, origin);
        });
    if (!done) return Unexpected(std::move(done).error());
    return out;
}

}  // namespace tessal::atar
