#include "infomax.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "pool.hpp"
#include "saturating.hpp"
#include "simd/path.hpp"
#include "simd/vectors.hpp"
#include "splitmix64.hpp"

namespace tessal {

namespace {

using dense::row_times_matrix;
using dense::RowMatrix;

constexpr std::size_t kKurtosisRows = 6000;
constexpr std::uint64_t kKurtosisSeedMask = 0xabcd1234;
constexpr double kInitialRate = 0.01;
constexpr double kMaxWeight = 1e8;
constexpr double kRestartFactor = 0.9;
constexpr double kGiveUpRate = 1e-10;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kAnnealDegrees = 60.0;
constexpr double kAnnealFactor = 0.9;
constexpr std::uint64_t kMaxSmallAngleSteps = 20;
constexpr double kMinChange = 1e-12;
constexpr double kLargeChange = 1e4;
constexpr double kLargeChangeFactor = 0.5;
constexpr double kKurtosisMomentum = 0.5;
constexpr double kSignBias = 0.02;
constexpr std::uint64_t kStableSignEstimates = 25;

// A stage of fewer multiply-adds than this stays on the calling thread: handing it to the pool
// would cost more than it saves. A tanh costs about as much as this many multiply-adds.
constexpr std::size_t kPoolWork = std::size_t{1} << 15;
constexpr std::size_t kTanhWork = 32;
// Components per task of the kurtosis moments.
constexpr std::size_t kMomentColumns = 8;
// About how many multiply-adds one draw of the kurtosis subsample costs; rows of Z per tile of its
// sort: about 128 KiB, which stays in a core's cache, and tiles enough that no more buckets than
// elements have to be counted.
constexpr std::size_t kDrawWork = 8;
constexpr std::size_t kTileBytes = std::size_t{1} << 17;
constexpr unsigned kMaxTileShift = 32;

// Every element a stage writes depends only on its row, so the rows may go to the pool in any split.
// Each task makes one state with make_state() for its rows.
template <class MakeState, class Body>
void for_rows_with(std::size_t n_rows, std::size_t work, MakeState&& make_state, Body&& body) {
    if (work < kPoolWork || pool::worker_count() == 1) {
        auto state = make_state();
        for (std::size_t row = 0; row < n_rows; ++row) body(state, row);
        return;
    }
    (void)pool::for_each_row_with(n_rows, pool::Spread::Always, make_state, body);
}

template <class Body>
void for_rows(std::size_t n_rows, std::size_t work, Body&& body) {
    for_rows_with(
        n_rows, work, [] { return 0; }, [&body](int, std::size_t row) { body(row); });
}

// Rows of Z per tile of the kurtosis sort, as a power of two: about kTileBytes, at least one row,
// and at most kKurtosisRows tiles (below 2^32 rows per tile, which no memory could hold beyond).
unsigned tile_shift(std::size_t n_samples, std::size_t n_components) {
    unsigned shift = 0;
    while ((sizeof(double) * n_components) << (shift + 1) <= kTileBytes) ++shift;
    while (((n_samples - 1) >> shift) + 1 > kKurtosisRows && shift < kMaxTileShift) ++shift;
    return shift;
}

// An element of the kurtosis subsample, in the bucket of its tile and component.
struct SampledElement {
    std::uint32_t row;  // of Z, counted from the tile's first row
};

namespace sse2_lanes {
using V = simd::Sse2;
#include "simd/lanes.inl"
// After the lanes it is written in.
#include "infomax_lanes.inl"
}  // namespace sse2_lanes

TESSAL_AVX2_BEGIN
namespace avx2_lanes {
using V = simd::Avx2;
#include "simd/lanes.inl"
// After the lanes it is written in.
#include "infomax_lanes.inl"
}  // namespace avx2_lanes
TESSAL_AVX2_END

// +1 for a positive value or +0, -1 for a negative value or -0, NaN for NaN.
double sign_of(double v) { return std::isnan(v) ? v : std::copysign(1.0, v); }

class Iteration {
public:
    Iteration(std::span<const double> z, std::size_t n_samples, std::size_t n_components, std::uint64_t max_iter,
              std::uint64_t seed, InfomaxTrace& trace)
        : trace_(trace),
          z_(z.data()),
          n_s_(n_samples),
          n_c_(n_components),
          block_(std::max<std::uint64_t>(saturating_u64(std::sqrt(static_cast<double>(n_samples) / 3.0)), 1)),
          n_blocks_(n_samples / block_),
          last_start_(block_ > n_samples ? 1 : (n_blocks_ - 1) * block_ + 1),
          kurtosis_rows_(std::min(n_samples, kKurtosisRows)),
          max_iter_(max_iter),
          lr_(kInitialRate / std::log(static_cast<double>(n_components * n_components))),
          w_(RowMatrix::Identity(n_c(), n_c())),
          w_old_(w_),
          delta_(RowMatrix::Zero(n_c(), n_c())),
          old_delta_(delta_),
          bias_(n_components, 0.0),
          signs_(initial_signs()),
          old_signs_(n_components, 0.0),
          old_kurtosis_(n_components, 0.0),
          kurtosis_(n_components, 0.0),
          perm_(n_samples),
          u_(block_ * n_components),
          y_(block_ * n_components),
          u_y_(n_components * n_components),
          u_u_(n_components * n_components),
          y_sum_(n_components),
          m_(n_components * n_components),
          w_m_(n_components * n_components),
          t_(kurtosis_rows_ * n_components),
          tile_shift_(tile_shift(n_samples, n_components)),
          shuffle_(seed),
          kurtosis_stream_(seed ^ kKurtosisSeedMask) {
        if (n_samples > kKurtosisRows) {
            const std::size_t n_elements = kKurtosisRows * n_components;
            const std::size_t n_buckets = (((n_samples - 1) >> tile_shift_) + 1) * n_components;
            draws_.resize(n_elements);
            bucket_next_.resize(n_buckets);
            bucket_bounds_.resize(n_buckets + 1);
            sorted_.resize(n_elements);
            sorted_values_.resize(n_elements);
        }
    }

    RowMatrix run() {
        while (step_ < max_iter_) {
            shuffle();
            block_no_ = 0;
            bool blew_up = false;
            for (std::size_t t = 0; t < last_start_; t += block_) {
                update(t);
                if (blown_up()) {
                    blew_up = true;
                    break;
                }
                ++block_no_;
                if (ext_blocks_ > 0 && block_no_ % ext_blocks_ == 0) timed_kurtosis_estimate();
            }
            if (!blew_up) {
                end_step();
                ++trace_.steps;
            } else if (!restart()) {
                trace_.gave_up = true;
                return RowMatrix::Identity(n_c(), n_c());
            }
        }
        return w_.transpose();
    }

private:
    Eigen::Index n_c() const { return static_cast<Eigen::Index>(n_c_); }

    std::vector<double> initial_signs() const {
        std::vector<double> signs(n_c_, 1.0);
        signs[0] = -1.0;
        return signs;
    }

    // The draws and the products here are never negative, so the saturating truncation is the floor.
    void shuffle() {
        for (std::size_t i = 0; i < n_s_; ++i) perm_[i] = i;
        for (std::size_t i = n_s_ - 1; i >= 1; --i) {
            const double v = shuffle_.next_f64();
            const std::size_t j = std::min<std::uint64_t>(saturating_u64((static_cast<double>(i) + 1.0) * v), i);
            std::swap(perm_[i], perm_[j]);
        }
    }

    // One natural-gradient update on the block of permuted rows starting at t0.
    void update(std::size_t t0) {
        const std::size_t nc = n_c_;
        const double* w = w_.data();
        for_rows(block_, block_ * nc * (nc + kTanhWork), [&](std::size_t r) {
            double* u = u_.data() + r * nc;
            double* y = y_.data() + r * nc;
            row_times_matrix(z_ + perm_[t0 + r] * nc, 1, nc, w, nc, nc, u);
            for (std::size_t c = 0; c < nc; ++c) {
                u[c] = u[c] + bias_[c];
                y[c] = std::tanh(u[c]);
            }
        });
        // Rows a < nc: row a of u^T y and the upper part of row a of u^T u, which is symmetric
        // element by element (u[t][a] * u[t][c] and u[t][c] * u[t][a] are one product). Row nc:
        // the column sums of y.
        static constexpr double kOne = 1.0;
        for_rows(nc + 1, block_ * nc * nc * 3 / 2, [&](std::size_t a) {
            if (a == nc) {
                row_times_matrix(&kOne, 0, block_, y_.data(), nc, nc, y_sum_.data());
                return;
            }
            row_times_matrix(u_.data() + a, nc, block_, y_.data(), nc, nc, u_y_.data() + a * nc);
            row_times_matrix(u_.data() + a, nc, block_, u_.data() + a, nc, nc - a, u_u_.data() + a * nc + a);
        });
        const double block = static_cast<double>(block_);
        for (std::size_t a = 0; a < nc; ++a) {
            for (std::size_t c = 0; c < nc; ++c) {
                const double uu = c >= a ? u_u_[a * nc + c] : u_u_[c * nc + a];
                m_[a * nc + c] = ((a == c ? block : 0.0) - signs_[c] * u_y_[a * nc + c]) - uu;
            }
        }
        for (std::size_t c = 0; c < nc; ++c) bias_[c] = bias_[c] - (2.0 * y_sum_[c]) * lr_;
        // Row a of W * M reads only row a of W, so each row is updated in place.
        double* wm = w_m_.data();
        double* w_rows = w_.data();
        for_rows(nc, nc * nc * nc, [&](std::size_t a) {
            row_times_matrix(w_rows + a * nc, 1, nc, m_.data(), nc, nc, wm + a * nc);
            for (std::size_t c = 0; c < nc; ++c) w_rows[a * nc + c] = w_rows[a * nc + c] + wm[a * nc + c] * lr_;
        });
    }

    // NaN entries never count: the comparison is false for them.
    bool blown_up() const {
        const double* w = w_.data();
        for (std::size_t e = 0; e < n_c_ * n_c_; ++e) {
            if (std::abs(w[e]) > kMaxWeight) return true;
        }
        return false;
    }

    void timed_kurtosis_estimate() {
        const auto start = std::chrono::steady_clock::now();
        estimate_kurtosis();
        trace_.kurtosis_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++trace_.kurtosis_estimates;
    }

    void estimate_kurtosis() {
        const std::size_t nc = n_c_;
        const std::size_t rows = kurtosis_rows_;
        if (n_s_ <= kKurtosisRows) {
            for_rows(rows, rows * nc * nc, [&](std::size_t r) {
                row_times_matrix(z_ + r * nc, 1, nc, w_.data(), nc, nc, t_.data() + r * nc);
            });
        } else {
            sample_component_values();
        }
        const double inv_rows = 1.0 / static_cast<double>(rows);
        const std::size_t groups = (nc + kMomentColumns - 1) / kMomentColumns;
        for_rows(groups, rows * nc * 4, [&](std::size_t g) {
            const std::size_t c0 = g * kMomentColumns;
            const std::size_t width = std::min(kMomentColumns, nc - c0);
            double mean[kMomentColumns] = {}, m2[kMomentColumns] = {}, m4[kMomentColumns] = {};
            for (std::size_t r = 0; r < rows; ++r) {
                const double* t = t_.data() + r * nc + c0;
                for (std::size_t k = 0; k < width; ++k) mean[k] += t[k];
            }
            for (std::size_t k = 0; k < width; ++k) mean[k] = mean[k] * inv_rows;
            for (std::size_t r = 0; r < rows; ++r) {
                const double* t = t_.data() + r * nc + c0;
                for (std::size_t k = 0; k < width; ++k) {
                    const double d = t[k] - mean[k];
                    const double d2 = d * d;
                    m2[k] += d2;
                    m4[k] += d2 * d2;
                }
            }
            for (std::size_t k = 0; k < width; ++k) {
                const double second = m2[k] * inv_rows;
                const double fourth = m4[k] * inv_rows;
                kurtosis_[c0 + k] = second == 0.0 ? 0.0 : fourth / (second * second) - 3.0;
            }
        });
        bool changed = false;
        for (std::size_t c = 0; c < nc; ++c) {
            const double k = old_kurtosis_[c] * kKurtosisMomentum + kurtosis_[c] * kKurtosisMomentum;
            old_kurtosis_[c] = k;
            signs_[c] = sign_of(k + kSignBias);
            // NaN differs from everything, itself included.
            if (signs_[c] != old_signs_[c]) changed = true;
        }
        sign_count_ = changed ? 0 : sign_count_ + 1;
        old_signs_ = signs_;
        if (sign_count_ >= kStableSignEstimates) {
            ext_blocks_ = std::max<std::uint64_t>(2 * ext_blocks_, 1);
            sign_count_ = 0;
        }
    }

    // Beyond kKurtosisRows samples every element of the subsample draws its own row of Z: slot r,
    // component c takes draw r * n_c + c of the kurtosis stream. Read in draw order those rows jump
    // all over Z, so the elements are first sorted into buckets by the tile of rows they read and
    // by component, and each tile's elements are computed while the tile stays in cache, those of
    // one component side by side in vector lanes. A stream's draw k depends on nothing but k, so
    // each component draws its own elements on its own copy of the stream, and the buckets come
    // out in tile order, components in order within a tile; no value depends on the order in which
    // elements are computed.
    void sample_component_values() {
        const std::size_t nc = n_c_;
        const std::size_t rows = kKurtosisRows;
        const std::size_t n_elements = rows * nc;
        const std::size_t n_tiles = ((n_s_ - 1) >> tile_shift_) + 1;
        const SplitMix64 start = kurtosis_stream_;
        const double last = static_cast<double>(n_s_ - 1);

        // bucket_next_ holds the counts of component c's elements per tile at c * n_tiles + tile.
        std::fill(bucket_next_.begin(), bucket_next_.end(), 0);
        for_rows(nc, n_elements * kDrawWork, [&](std::size_t c) {
            SplitMix64 stream = start;
            stream.discard(c);
            std::size_t* drawn = draws_.data() + c * rows;
            std::size_t* counts = bucket_next_.data() + c * n_tiles;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t q = std::min<std::uint64_t>(saturating_u64(stream.next_f64() * last), n_s_ - 1);
                stream.discard(nc - 1);
                drawn[r] = q;
                ++counts[q >> tile_shift_];
            }
        });
        // Tile by tile, component by component: the counts become each bucket's first position.
        std::size_t position = 0;
        for (std::size_t tile = 0; tile < n_tiles; ++tile) {
            for (std::size_t c = 0; c < nc; ++c) {
                bucket_bounds_[tile * nc + c] = position;
                std::size_t& next = bucket_next_[c * n_tiles + tile];
                const std::size_t count = next;
                next = position;
                position += count;
            }
        }
        bucket_bounds_[n_tiles * nc] = position;
        const std::size_t tile_mask = (std::size_t{1} << tile_shift_) - 1;
        // Each element's drawn row becomes its position in the sort.
        for_rows(nc, n_elements * kDrawWork, [&](std::size_t c) {
            std::size_t* drawn = draws_.data() + c * rows;
            std::size_t* next = bucket_next_.data() + c * n_tiles;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t q = drawn[r];
                const std::size_t p = next[q >> tile_shift_]++;
                sorted_[p] = {static_cast<std::uint32_t>(q & tile_mask)};
                drawn[r] = p;
            }
        });

        const RowMatrix w_t = w_.transpose();
        const bool avx2 = simd::active_path() == simd::Path::Avx2;
        const auto tile_values = avx2 ? avx2_lanes::tile_values : sse2_lanes::tile_values;
        const std::size_t stage_size = avx2 ? avx2_lanes::tile_stage_size(nc) : sse2_lanes::tile_stage_size(nc);
        for_rows_with(
            n_tiles, n_elements * nc, [&] { return std::vector<double>(stage_size); },
            [&](std::vector<double>& stage, std::size_t tile) {
                const std::size_t* bounds = bucket_bounds_.data() + tile * nc;
                const double* tile_z = z_ + (tile << tile_shift_) * nc;
                const char* ahead = reinterpret_cast<const char*>(z_ + std::min(n_s_, (tile + 1) << tile_shift_) * nc);
                const char* ahead_end =
                    reinterpret_cast<const char*>(z_ + std::min(n_s_, (tile + 2) << tile_shift_) * nc);
                tile_values(sorted_.data(), bounds, tile_z, w_t.data(), nc, sorted_values_.data(), stage.data(), ahead,
                            ahead_end);
            });
        // Back to slot order, written in sequence (scattered writes into T would cost more than
        // the products).
        for_rows(rows, n_elements, [&](std::size_t r) {
            double* t = t_.data() + r * nc;
            for (std::size_t c = 0; c < nc; ++c) t[c] = sorted_values_[draws_[c * rows + r]];
        });
        kurtosis_stream_.discard(n_elements);
    }

    void end_step() {
        delta_ = w_ - w_old_;
        const double* d = delta_.data();
        const std::size_t n = n_c_ * n_c_;
        double change = 0.0;
        for (std::size_t e = 0; e < n; ++e) change += d[e] * d[e];
        ++step_;
        w_old_ = w_;
        bool annealed = false;
        if (step_ >= 3 && old_change_ * change > 0.0) {
            const double* od = old_delta_.data();
            double dot = 0.0;
            for (std::size_t e = 0; e < n; ++e) dot += d[e] * od[e];
            double cosine = dot / std::sqrt(old_change_ * change);
            if (cosine > 1.0) cosine = 1.0;
            else if (cosine < -1.0) cosine = -1.0;
            const double angle = std::acos(cosine) * kDegreesPerRadian;
            if (angle > kAnnealDegrees) {
                lr_ = lr_ * kAnnealFactor;
                old_delta_ = delta_;
                old_change_ = change;
                small_angle_steps_ = 0;
                annealed = true;
            }
        }
        if (!annealed) {
            if (step_ == 1) {
                old_delta_ = delta_;
                old_change_ = change;
            }
            ++small_angle_steps_;
            if (small_angle_steps_ > kMaxSmallAngleSteps) max_iter_ = step_;
        }
        if (step_ >= 3 && change < kMinChange) {
            step_ = max_iter_;
        } else if (change > kLargeChange) {
            lr_ = lr_ * kLargeChangeFactor;
        }
    }

    // Returns false when the learning rate has fallen so far that the iteration gives up.
    bool restart() {
        ++trace_.restarts;
        lr_ = lr_ * kRestartFactor;
        w_.setIdentity();
        w_old_.setIdentity();
        old_delta_.setZero();
        std::fill(bias_.begin(), bias_.end(), 0.0);
        signs_ = initial_signs();
        std::fill(old_signs_.begin(), old_signs_.end(), 0.0);
        if (lr_ <= kGiveUpRate) return false;
        old_change_ = 0.0;
        ext_blocks_ = 1;
        step_ = 0;
        return true;
    }

    InfomaxTrace& trace_;
    const double* z_;
    const std::size_t n_s_;
    const std::size_t n_c_;
    const std::size_t block_;
    const std::size_t n_blocks_;
    const std::size_t last_start_;
    const std::size_t kurtosis_rows_;

    std::uint64_t max_iter_;
    double lr_;
    RowMatrix w_, w_old_, delta_, old_delta_;
    std::vector<double> bias_, signs_, old_signs_, old_kurtosis_, kurtosis_;
    double old_change_ = 0.0;
    std::uint64_t step_ = 0;
    std::uint64_t small_angle_steps_ = 0;
    std::uint64_t sign_count_ = 0;
    std::uint64_t ext_blocks_ = 1;
    std::uint64_t block_no_ = 0;

    std::vector<std::size_t> perm_;
    std::vector<double> u_, y_, u_y_, u_u_, y_sum_, m_, w_m_, t_;
    // The sort of the subsample into buckets (used beyond kKurtosisRows samples only): a tile holds
    // 2^tile_shift_ rows of Z. draws_ holds element (r, c)'s drawn row at c * kKurtosisRows + r,
    // then its position in the sort; bucket (tile, c) holds the elements from
    // sorted_[bucket_bounds_[tile * n_c + c]] up to the next bound, and sorted_values_ their values.
    const unsigned tile_shift_;
    std::vector<std::size_t> draws_, bucket_next_, bucket_bounds_;
    std::vector<SampledElement> sorted_;
    std::vector<double> sorted_values_;
    SplitMix64 shuffle_;
    SplitMix64 kurtosis_stream_;
};

}  // namespace

RowMatrix infomax_iterate(std::span<const double> z, std::size_t n_samples, std::size_t n_components,
                          std::uint64_t max_iter, std::uint64_t seed, InfomaxTrace* trace) {
    InfomaxTrace local;
    InfomaxTrace& record = trace ? *trace : local;
    record = InfomaxTrace{};
    // One component has no finite learning rate (0.01 / ln 1) and restarts could never lower it.
    if (n_components == 1) return RowMatrix::Identity(1, 1);
    return Iteration(z, n_samples, n_components, max_iter, seed, record).run();
}

}  // namespace tessal
