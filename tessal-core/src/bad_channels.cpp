#include "bad_channels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "pool.hpp"
#include "saturating.hpp"
#include "text.hpp"
#include "weighted_sum.hpp"

namespace tessal {

namespace {

// Samples of one prediction block. A channel task holds the predictions of all subsets for one block
// and the median of one window (about 50 * 256 + w values), never the predictions of the whole
// recording: for an hour of 64 channels those would be gigabytes per worker.
constexpr std::size_t kBlockSamples = 256;

// The floor rule rather than nearbyint: it does not depend on the floating-point rounding mode.
double round_half_even(double v) {
    const double low = std::floor(v);
    const double fraction = v - low;
    if (fraction > 0.5) return low + 1.0;
    if (fraction < 0.5) return low;
    return std::fmod(low, 2.0) != 0.0 ? low + 1.0 : low;
}

// Keys whose signed order is IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN), so that
// selecting among predictions that hold NaN stays well defined; the mapping is its own inverse.
std::int64_t order_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
double from_order_key(std::int64_t key) { return std::bit_cast<double>(order_key(std::bit_cast<double>(key))); }

// The median of the keyed values, reordering them: the middle value, or the mean of the two middle
// values of an even count.
double median_of(std::span<std::int64_t> keys) {
    const std::size_t count = keys.size();
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(keys.begin(), middle, keys.end());
    const double upper = from_order_key(*middle);
    if (count % 2 == 1) return upper;
    const double lower = from_order_key(*std::max_element(keys.begin(), middle));
    return (lower + upper) * 0.5;
}

// What every channel task reads: the samples, the subsets and their interpolation matrices
// (n_channels x n_pred each), and the window layout.
struct RansacModel {
    std::span<const double> samples;
    std::size_t n_samples;
    const RansacConfig& config;
    std::vector<std::vector<std::size_t>> subsets;
    std::vector<RowMajorMatrix> matrices;
    std::size_t window;  // w
    std::size_t n_windows;
    std::vector<Comparator> network;  // median_network(n_subsets)
};

// One subset's predictor of the channel being examined: its nonzero weights and their rows. A zero
// weight is left out, so that a NaN or infinite sample behind it does not reach the sum.
struct Predictor {
    std::vector<double> weights;
    std::vector<const double*> rows;
};

struct ChannelScratch {
    std::vector<Predictor> predictors;     // per subset, for the current channel
    std::size_t block;                     // samples per block
    std::vector<double> predictions;       // n_subsets rows of one block
    std::vector<double> median;            // one window
    std::vector<std::int64_t> keys;        // n_subsets
    std::vector<unsigned char> unordered;  // per sample of a block: a prediction is NaN

    explicit ChannelScratch(const RansacModel& model)
        : predictors(model.subsets.size()),
          block(std::min(kBlockSamples, model.window)),
          predictions(model.subsets.size() * block),
          median(model.window),
          keys(model.subsets.size()),
          unordered(block) {}
};

// The correlation of the actual and the predicted samples of one window; NaN when either is constant.
double window_correlation(const double* a, const double* p, std::size_t w, double inv_w) {
    double sum_a = 0.0;
    double sum_p = 0.0;
    for (std::size_t t = 0; t < w; ++t) sum_a = sum_a + a[t];
    for (std::size_t t = 0; t < w; ++t) sum_p = sum_p + p[t];
    const double mean_a = sum_a * inv_w;
    const double mean_p = sum_p * inv_w;
    double sxy = 0.0;
    double saa = 0.0;
    double spp = 0.0;
    for (std::size_t t = 0; t < w; ++t) {
        const double da = a[t] - mean_a;
        const double dp = p[t] - mean_p;
        sxy = sxy + dp * da;
        saa = saa + da * da;
        spp = spp + dp * dp;
    }
    const double product = saa * spp;
    if (product == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return sxy / std::sqrt(product);
}

// The median prediction of the channel whose predictors the scratch holds, for samples
// [begin, begin + length), into `out`.
void predict_block(std::size_t begin, std::size_t length, const RansacModel& model, ChannelScratch& scratch,
                   double* out) {
    const std::size_t stride = scratch.block;
    for (std::size_t s = 0; s < model.subsets.size(); ++s) {
        const Predictor& predictor = scratch.predictors[s];
        weighted_row_sum(predictor.weights, predictor.rows, begin, length, scratch.predictions.data() + s * stride);
    }
    const std::size_t count = model.subsets.size();
    if (count == 0) {
        std::fill(out, out + length, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    // The median of every sample of the block at once: the comparator network runs across the
    // samples, which the compiler turns into vector min and max. Those do not order NaN, so a sample
    // with a NaN prediction takes the median in total order first, before the network moves values.
    // They take -0 and +0 as equal, so a zero median may come with either sign; the correlation sums
    // start from +0, so the sign changes none of them.
    double* pred = scratch.predictions.data();
    std::fill(scratch.unordered.begin(), scratch.unordered.end(), 0);
    for (std::size_t s = 0; s < count; ++s) {
        for (std::size_t t = 0; t < length; ++t) scratch.unordered[t] |= std::isnan(pred[s * stride + t]);
    }
    for (std::size_t t = 0; t < length; ++t) {
        if (!scratch.unordered[t]) continue;
        for (std::size_t s = 0; s < count; ++s) scratch.keys[s] = order_key(pred[s * stride + t]);
        out[t] = median_of(scratch.keys);
    }
    for (const Comparator& c : model.network) {
        double* low = pred + c.low * stride;
        double* high = pred + c.high * stride;
        for (std::size_t t = 0; t < length; ++t) {
            const double a = low[t];
            const double b = high[t];
            low[t] = b < a ? b : a;
            high[t] = a < b ? b : a;
        }
    }
    const double* upper = pred + (count / 2) * stride;
    const double* lower = pred + ((count - 1) / 2) * stride;
    for (std::size_t t = 0; t < length; ++t) {
        if (scratch.unordered[t]) continue;
        out[t] = count % 2 == 1 ? upper[t] : (lower[t] + upper[t]) * 0.5;
    }
}

bool ransac_flag_channels(std::size_t ch, const RansacModel& model, ChannelScratch& scratch) {
    for (std::size_t s = 0; s < model.subsets.size(); ++s) {
        Predictor& predictor = scratch.predictors[s];
        predictor.weights.clear();
        predictor.rows.clear();
        for (std::size_t j = 0; j < model.subsets[s].size(); ++j) {
            const double weight = model.matrices[s](static_cast<Eigen::Index>(ch), static_cast<Eigen::Index>(j));
            if (weight == 0.0) continue;
            predictor.weights.push_back(weight);
            predictor.rows.push_back(model.samples.data() + model.subsets[s][j] * model.n_samples);
        }
    }
    const std::size_t w = model.window;
    const double inv_w = 1.0 / static_cast<double>(w);
    const std::size_t block = scratch.block;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < model.n_windows; ++i) {
        const std::size_t start = i * w;
        for (std::size_t offset = 0; offset < w; offset += block) {
            predict_block(start + offset, std::min(block, w - offset), model, scratch, scratch.median.data() + offset);
        }
        const double r =
            window_correlation(model.samples.data() + ch * model.n_samples + start, scratch.median.data(), w, inv_w);
        if (r < model.config.corr_thresh) ++low;
    }
    return static_cast<double>(low) / static_cast<double>(model.n_windows) > model.config.frac_bad;
}

bool finite(const Position& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

std::vector<Comparator> median_network(std::size_t n) {
    // Batcher's odd-even merge sort over the next power of two; a comparator that reaches past n
    // would only meet +inf padding and is left out.
    std::size_t size = 1;
    while (size < n) size <<= 1;
    std::vector<Comparator> sort;
    for (std::size_t p = 1; p < size; p <<= 1) {
        for (std::size_t k = p; k >= 1; k >>= 1) {
            for (std::size_t j = k % p; j + k < size; j += 2 * k) {
                for (std::size_t i = 0; i < std::min(k, size - j - k); ++i) {
                    const std::size_t a = i + j;
                    const std::size_t b = i + j + k;
                    if (a / (2 * p) == b / (2 * p) && b < n) sort.push_back({a, b});
                }
            }
        }
    }
    // Only the comparators that the middle places depend on, found from the last one backwards.
    std::vector<bool> needed(n, false);
    if (n > 0) {
        needed[n / 2] = true;
        needed[(n - 1) / 2] = true;
    }
    std::vector<Comparator> kept;
    for (auto c = sort.rbegin(); c != sort.rend(); ++c) {
        if (!needed[c->low] && !needed[c->high]) continue;
        needed[c->low] = true;
        needed[c->high] = true;
        kept.push_back(*c);
    }
    return {kept.rbegin(), kept.rend()};
}

std::uint64_t round_half_even_count(double v) { return saturating_u64(round_half_even(v)); }

std::vector<std::size_t> draw_channel_subset(std::size_t n, std::size_t k, SplitMix64& generator) {
    std::vector<std::size_t> pool(n);
    std::iota(pool.begin(), pool.end(), std::size_t{0});
    std::vector<std::size_t> subset;
    subset.reserve(std::min(n, k));
    while (subset.size() < k && !pool.empty()) {
        const std::size_t m = pool.size();
        const double v = (static_cast<double>(m) - 1.0) * generator.next_f64() + 1.0;
        // v lies in [1, m), so the clamp never acts; it keeps the index in range whatever the rounding.
        const auto r = static_cast<std::int64_t>(round_half_even(v));
        const auto pos = static_cast<std::size_t>(std::clamp<std::int64_t>(r - 1, 0, static_cast<std::int64_t>(m - 1)));
        subset.push_back(pool[pos]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return subset;
}

Result<RansacResult> find_bad_by_ransac(std::span<const double> samples, std::size_t n_channels, double srate,
                                        std::span<const Position> positions, const RansacConfig& config) {
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (!std::isfinite(srate) || srate <= 0.0) return fail(CoreError::InvalidSamplingRate{srate});
    if (samples.size() % n_channels != 0) return fail(CoreError::DimensionMismatch{samples.size(), n_channels});
    if (positions.size() != n_channels) {
        return invalid_parameter(cat("positions length ", positions.size(), " does not match n_channels ", n_channels));
    }
    for (const Position& p : positions) {
        if (!finite(p)) return invalid_parameter("channel positions contain non-finite values (missing montage?)");
    }
    if (!(config.sample_prop >= 0.0 && config.sample_prop <= 1.0)) {
        return invalid_parameter(cat("sample_prop must be in [0, 1], got ", config.sample_prop));
    }
    if (n_channels < config.min_channels) return RansacResult{{}, true};

    const std::size_t n_samples = samples.size() / n_channels;
    const std::uint64_t n_pred = round_half_even_count(config.sample_prop * static_cast<double>(n_channels));
    if (n_pred <= 3) {
        return invalid_parameter(cat("too few predictor channels: sample_prop ", config.sample_prop, " of ", n_channels,
                                     " channels yields ", n_pred, " (need > 3)"));
    }
    if (n_channels < n_pred + 1) {
        return invalid_parameter(
            cat("too few channels (", n_channels, ") for ", n_pred, " predictors (need >= ", n_pred + 1, ")"));
    }
    const double window_real = config.corr_window_secs * srate;
    const std::size_t w = saturating_u64(window_real);
    if (w == 0) return invalid_parameter("correlation window rounds to zero samples");
    const double spare = static_cast<double>(n_samples) - window_real;
    if (!(spare > 0.0)) return RansacResult{};
    // Whole windows only: the count from the spare length, lowered until the windows fit.
    const std::size_t n_windows = std::min<std::size_t>(saturating_u64(std::ceil(spare / window_real)), n_samples / w);
    if (n_windows == 0) return RansacResult{};

    RansacModel model{samples, n_samples, config, {}, {}, w, n_windows, median_network(config.n_subsets)};
    // The draws stay on the calling thread, in subset order, so a seed gives the same subsets anywhere.
    SplitMix64 generator(config.seed);
    for (std::uint64_t s = 0; s < config.n_subsets; ++s) {
        std::vector<std::size_t> subset = draw_channel_subset(n_channels, n_pred, generator);
        auto matrix = spherical_spline_matrix(gather_positions(positions, subset), positions);
        if (!matrix) return Unexpected(std::move(matrix).error());
        model.subsets.push_back(std::move(subset));
        model.matrices.push_back(std::move(*matrix));
    }

    std::vector<unsigned char> flagged(n_channels, 0);
    auto flagged_all = pool::for_each_row_with(
        n_channels, pool::Spread::Always, [&] { return ChannelScratch(model); },
        [&](ChannelScratch& scratch, std::size_t ch) { flagged[ch] = ransac_flag_channels(ch, model, scratch); });
    if (!flagged_all) return Unexpected(std::move(flagged_all).error());

    RansacResult result;
    for (std::size_t ch = 0; ch < n_channels; ++ch) {
        if (flagged[ch]) result.bad.push_back(ch);
    }
    return result;
}

}  // namespace tessal
