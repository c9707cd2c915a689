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
// About how many multiply-adds one draw of the kurtosis subsample and its sort cost; the bytes of Z
// per tile of the sort: about 128 KiB, which stays in a core's cache.
constexpr std::size_t kDrawWork = 8;
constexpr std::size_t kTileBytes = std::size_t{1} << 17;
// Rows of a block's activations fetched ahead of the one computed, and the bytes of a cache line.
constexpr std::size_t kRowsAhead = 4;
constexpr std::size_t kLineBytes = 64;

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

// An entry of the sorted kurtosis subsample packs an element's row of Z, counted from its tile's first
// row, above the slot it came from.
constexpr unsigned kSlotBits = 13;
constexpr unsigned kMaxTileShift = 32 - kSlotBits;
static_assert(kKurtosisRows <= std::size_t{1} << kSlotBits, "a slot must fit its entry");
static_assert(kKurtosisRows % 4 == 0, "the vector draws take four slots at a time");

// Rows of Z per tile of the kurtosis sort, as a power of two: about kTileBytes, at least one row, and
// at most kKurtosisRows tiles as long as a row in its tile fits an entry (beyond about 3e9 samples).
unsigned tile_shift(std::size_t n_samples, std::size_t n_components) {
    unsigned shift = 0;
    while ((sizeof(double) * n_components) << (shift + 1) <= kTileBytes && shift < kMaxTileShift) ++shift;
    while (((n_samples - 1) >> shift) + 1 > kKurtosisRows && shift < kMaxTileShift) ++shift;
    return shift;
}

// The kurtosis subsample beyond kKurtosisRows samples, sorted per component by the tile of rows its
// elements read: component c's elements are its entries from c * kKurtosisRows on, those in tile t
// from bounds_of(c)[t] up to bounds_of(c)[t + 1]; values_of(c) holds their values in the same order.
struct SampledElements {
    std::size_t n_tiles = 0;
    std::vector<std::uint32_t> entries;
    std::vector<std::uint32_t> bounds;
    std::vector<double> values;

    SampledElements() = default;
    SampledElements(std::size_t tiles, std::size_t n_components)
        : n_tiles(tiles),
          entries(kKurtosisRows * n_components),
          bounds((tiles + 1) * n_components),
          values(kKurtosisRows * n_components) {}

    std::uint32_t* entries_of(std::size_t c) { return entries.data() + c * kKurtosisRows; }
    std::uint32_t* bounds_of(std::size_t c) { return bounds.data() + c * (n_tiles + 1); }
    double* values_of(std::size_t c) { return values.data() + c * kKurtosisRows; }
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

// One component's draws of the kurtosis subsample.
struct SampleDraws {
    std::uint64_t first_state;  // the stream's state before the first slot's draw
    std::uint64_t slot_step;    // what the state advances from one slot's draw to the next
    double last;                // the largest row index, as a float64
    unsigned tile_shift;
};

TESSAL_AVX2_BEGIN
namespace avx2_draws {

// x * m modulo 2^64 in each lane, from 32-bit products.
__m256i times(__m256i x, std::uint64_t m) {
    const __m256i low = _mm256_set1_epi64x(static_cast<long long>(m & 0xffffffffU));
    const __m256i high = _mm256_set1_epi64x(static_cast<long long>(m >> 32));
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), low), _mm256_mul_epu32(x, high));
    return _mm256_add_epi64(_mm256_mul_epu32(x, low), _mm256_slli_epi64(cross, 32));
}

__m256i mix(__m256i z) {
    z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), SplitMix64::kFirstMultiplier);
    z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), SplitMix64::kSecondMultiplier);
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// Integers below 2^53, exactly: the high and the low 32 bits below the exponents of 2^84 and 2^52
// give 2^84 + high * 2^32 and 2^52 + low, and both sums of the magic numbers cancel exactly.
__m256d to_double(__m256i x) {
    const __m256i high = _mm256_or_si256(_mm256_srli_epi64(x, 32), _mm256_castpd_si256(_mm256_set1_pd(0x1p84)));
    const __m256i low = _mm256_blend_epi32(x, _mm256_castpd_si256(_mm256_set1_pd(0x1p52)), 0xaa);
    return _mm256_add_pd(_mm256_sub_pd(_mm256_castsi256_pd(high), _mm256_set1_pd(0x1p84 + 0x1p52)),
                         _mm256_castsi256_pd(low));
}

// draw_sample four slots at a time, in integer and float64 lanes that give the scalar bits; the last
// row index must be below 2^31.
void draw_sample(const SampleDraws& d, std::size_t rows, std::uint32_t* tiles, std::uint32_t* entries) {
    // The states wrap modulo 2^64, and a lane holds the same bits as a signed word.
    const std::uint64_t first = d.first_state + SplitMix64::kGamma;
    const std::uint64_t steps[4] = {0, d.slot_step, 2 * d.slot_step, 3 * d.slot_step};
    const std::uint64_t four_steps = 4 * d.slot_step;
    __m256i state = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(first)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps)));
    const __m256i four_slots = _mm256_set1_epi64x(static_cast<long long>(four_steps));
    const __m256d unit = _mm256_set1_pd(0x1.0p-53);
    const __m256d last = _mm256_set1_pd(d.last);
    const __m128i largest = _mm_set1_epi32(static_cast<int>(d.last));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d.tile_shift));
    const __m128i tile_mask = _mm_set1_epi32(static_cast<int>((std::uint32_t{1} << d.tile_shift) - 1));
    __m128i slots = _mm_set_epi32(3, 2, 1, 0);
    const __m128i four = _mm_set1_epi32(4);
    for (std::size_t r = 0; r < rows; r += 4) {
        const __m256d v = _mm256_mul_pd(to_double(_mm256_srli_epi64(mix(state), 11)), unit);
        const __m128i q = _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(v, last)), largest);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tiles + r), _mm_srl_epi32(q, shift));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(entries + r),
                         _mm_or_si128(_mm_slli_epi32(_mm_and_si128(q, tile_mask), kSlotBits), slots));
        state = _mm256_add_epi64(state, four_slots);
        slots = _mm_add_epi32(slots, four);
    }
}

}  // namespace avx2_draws
TESSAL_AVX2_END

// floor(v * limit) for a draw v in [0, 1) and a limit below 2^53 (a count of rows): the product is
// neither negative nor NaN and fits a signed integer, so the saturating truncation is a plain one.
std::size_t index_below(double v, double limit) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(v * limit));
}

// Slot r's element of a component draws its row q = min(floor(v * last), last) for the stream's
// uniform double v; tiles[r] gets the tile q >> tile_shift of that row and entries[r] the element's
// entry (see SampledElements).
void draw_sample(const SampleDraws& d, std::size_t rows, std::uint32_t* tiles, std::uint32_t* entries) {
    if (simd::active_path() == simd::Path::Avx2 && d.last < 0x1p31) {
        avx2_draws::draw_sample(d, rows, tiles, entries);
        return;
    }
    const auto largest = static_cast<std::size_t>(d.last);
    const std::size_t tile_mask = (std::size_t{1} << d.tile_shift) - 1;
    std::uint64_t state = d.first_state;
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = SplitMix64::uniform(SplitMix64::mix(state + SplitMix64::kGamma));
        const std::size_t q = std::min(index_below(v, d.last), largest);
        tiles[r] = static_cast<std::uint32_t>(q >> d.tile_shift);
        entries[r] = static_cast<std::uint32_t>(((q & tile_mask) << kSlotBits) | r);
        state += d.slot_step;
    }
}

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
          t_(n_samples > kKurtosisRows ? 0 : kurtosis_rows_ * n_components),
          tile_shift_(tile_shift(n_samples, n_components)),
          shuffle_(seed),
          kurtosis_stream_(seed ^ kKurtosisSeedMask) {
        if (n_samples > kKurtosisRows) sample_ = SampledElements(((n_samples - 1) >> tile_shift_) + 1, n_components);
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

    void shuffle() {
        for (std::size_t i = 0; i < n_s_; ++i) perm_[i] = i;
        for (std::size_t i = n_s_ - 1; i >= 1; --i) {
            const double v = shuffle_.next_f64();
            const std::size_t j = std::min(index_below(v, static_cast<double>(i) + 1.0), i);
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
            // The permuted rows jump all over Z: a row a few ahead is fetched while this one is
            // computed (those of the next block too).
            if (t0 + r + kRowsAhead < n_s_) {
                const char* ahead = reinterpret_cast<const char*>(z_ + perm_[t0 + r + kRowsAhead] * nc);
                for (std::size_t b = 0; b < nc * sizeof(double); b += kLineBytes) __builtin_prefetch(ahead + b, 0, 3);
            }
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
        const std::size_t groups = (nc + kMomentColumns - 1) / kMomentColumns;
        if (n_s_ <= kKurtosisRows) {
            for_rows(rows, rows * nc * nc, [&](std::size_t r) {
                row_times_matrix(z_ + r * nc, 1, nc, w_.data(), nc, nc, t_.data() + r * nc);
            });
            for_rows(groups, rows * nc * 4, [&](std::size_t g) {
                const std::size_t c0 = g * kMomentColumns;
                column_kurtosis(t_.data() + c0, nc, 1, std::min(kMomentColumns, nc - c0), rows, kurtosis_.data() + c0);
            });
        } else {
            sample_component_values();
            // Each task puts its components' values back in slot order, one column each, then takes
            // their moments.
            for_rows_with(
                groups, rows * nc * 5, [&] { return std::vector<double>(rows * kMomentColumns); },
                [&](std::vector<double>& columns, std::size_t g) {
                    const std::size_t c0 = g * kMomentColumns;
                    const std::size_t width = std::min(kMomentColumns, nc - c0);
                    constexpr std::uint32_t slot_mask = (std::uint32_t{1} << kSlotBits) - 1;
                    for (std::size_t k = 0; k < width; ++k) {
                        const std::uint32_t* entries = sample_.entries_of(c0 + k);
                        const double* values = sample_.values_of(c0 + k);
                        double* column = columns.data() + k * rows;
                        for (std::size_t e = 0; e < rows; ++e) column[entries[e] & slot_mask] = values[e];
                    }
                    column_kurtosis(columns.data(), 1, rows, width, rows, kurtosis_.data() + c0);
                });
        }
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

    // The kurtosis of `width` (at most kMomentColumns) columns of T: column k's value of row r is
    // t[r * row_step + k * column_step].
    static void column_kurtosis(const double* t, std::size_t row_step, std::size_t column_step, std::size_t width,
                                std::size_t rows, double* kurtosis) {
        const double inv_rows = 1.0 / static_cast<double>(rows);
        double mean[kMomentColumns] = {}, m2[kMomentColumns] = {}, m4[kMomentColumns] = {};
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t k = 0; k < width; ++k) mean[k] += t[r * row_step + k * column_step];
        }
        for (std::size_t k = 0; k < width; ++k) mean[k] = mean[k] * inv_rows;
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t k = 0; k < width; ++k) {
                const double d = t[r * row_step + k * column_step] - mean[k];
                const double d2 = d * d;
                m2[k] += d2;
                m4[k] += d2 * d2;
            }
        }
        for (std::size_t k = 0; k < width; ++k) {
            const double second = m2[k] * inv_rows;
            const double fourth = m4[k] * inv_rows;
            kurtosis[k] = second == 0.0 ? 0.0 : fourth / (second * second) - 3.0;
        }
    }

    // Beyond kKurtosisRows samples every element of the subsample draws its own row of Z: slot r,
    // component c takes draw r * n_c + c of the kurtosis stream. Read in draw order those rows jump
    // all over Z, so each component's elements are first sorted by the tile of rows they read, and
    // tile after tile the elements of every component are computed while the tile stays in cache,
    // those of one component side by side in vector lanes. A stream's draw k depends on nothing but
    // k, so each component draws its own elements on its own copy of the stream; no value depends on
    // the order in which elements are computed.
    void sample_component_values() {
        const std::size_t nc = n_c_;
        const std::size_t rows = kKurtosisRows;
        const std::size_t n_tiles = sample_.n_tiles;
        const SplitMix64 start = kurtosis_stream_;
        const double last = static_cast<double>(n_s_ - 1);

        // A component's draws are sorted in a buffer of the task's own, where the scattered writes
        // stay in cache, and then copied out in sequence.
        struct Draws {
            std::vector<std::uint32_t> tiles, entries, sorted, next;
        };
        for_rows_with(
            nc, rows * nc * kDrawWork,
            [&] {
                return Draws{std::vector<std::uint32_t>(rows), std::vector<std::uint32_t>(rows),
                             std::vector<std::uint32_t>(rows), std::vector<std::uint32_t>(n_tiles)};
            },
            [&](Draws& draws, std::size_t c) {
                std::uint32_t* tiles = draws.tiles.data();
                std::uint32_t* entries = draws.entries.data();
                std::uint32_t* next = draws.next.data();
                std::fill(next, next + n_tiles, 0);
                SplitMix64 stream = start;
                stream.discard(c);
                draw_sample({stream.state(), nc * SplitMix64::kGamma, last, tile_shift_}, rows, tiles, entries);
                for (std::size_t r = 0; r < rows; ++r) ++next[tiles[r]];
                std::uint32_t* bounds = sample_.bounds_of(c);
                std::uint32_t position = 0;
                for (std::size_t tile = 0; tile < n_tiles; ++tile) {
                    bounds[tile] = position;
                    const std::uint32_t count = next[tile];
                    next[tile] = position;
                    position += count;
                }
                bounds[n_tiles] = position;
                std::uint32_t* sorted = draws.sorted.data();
                // Four at a time, so that the next slots' cursors are read while earlier writes wait.
                for (std::size_t r = 0; r < rows; r += 4) {
                    const std::uint32_t p0 = next[tiles[r]]++;
                    const std::uint32_t p1 = next[tiles[r + 1]]++;
                    const std::uint32_t p2 = next[tiles[r + 2]]++;
                    const std::uint32_t p3 = next[tiles[r + 3]]++;
                    sorted[p0] = entries[r];
                    sorted[p1] = entries[r + 1];
                    sorted[p2] = entries[r + 2];
                    sorted[p3] = entries[r + 3];
                }
                std::copy(sorted, sorted + rows, sample_.entries_of(c));
            });

        const RowMatrix w_t = w_.transpose();
        const bool avx2 = simd::active_path() == simd::Path::Avx2;
        const auto tile_values = avx2 ? avx2_lanes::tile_values : sse2_lanes::tile_values;
        for_rows(n_tiles, rows * nc * nc, [&](std::size_t tile) {
            const double* tile_z = z_ + (tile << tile_shift_) * nc;
            const char* ahead = reinterpret_cast<const char*>(z_ + std::min(n_s_, (tile + 1) << tile_shift_) * nc);
            const char* ahead_end = reinterpret_cast<const char*>(z_ + std::min(n_s_, (tile + 2) << tile_shift_) * nc);
            tile_values(sample_, tile, tile_z, w_t.data(), nc, ahead, ahead_end);
        });
        kurtosis_stream_.discard(rows * nc);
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
    // The kurtosis subsample, used beyond kKurtosisRows samples only; a tile holds 2^tile_shift_ rows of Z.
    const unsigned tile_shift_;
    SampledElements sample_;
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
