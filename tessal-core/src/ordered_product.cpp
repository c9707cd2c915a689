#include "ordered_product.hpp"

#include <algorithm>

#include "pool.hpp"
#include "simd/path.hpp"
#include "simd/target.hpp"

namespace tessal::dense {

namespace {

// The widest block of outputs whose sums stay in registers: eight vectors of either set, enough
// independent sums to keep the adders busy.
namespace baseline_rows {
constexpr std::size_t kWidest = 16;
#include "ordered_product_rows.inl"
}  // namespace baseline_rows

TESSAL_AVX2_BEGIN
namespace avx2_rows {
constexpr std::size_t kWidest = 32;
#include "ordered_product_rows.inl"
}  // namespace avx2_rows
TESSAL_AVX2_END

// Below this many multiply-adds a product stays on the calling thread.
constexpr std::size_t kPoolWork = std::size_t{1} << 16;
// Columns of x per tile of multiply_wide: a tile of 64 rows stays in a core's cache.
constexpr std::size_t kTileColumns = 256;

}  // namespace

void row_times_matrix(const double* a, std::size_t a_step, std::size_t m, const double* b, std::size_t b_step,
                      std::size_t n, double* out) noexcept {
    if (simd::active_path() == simd::Path::Avx2) {
        avx2_rows::row_times_matrix(a, a_step, m, b, b_step, n, out);
    } else {
        baseline_rows::row_times_matrix(a, a_step, m, b, b_step, n, out);
    }
}

RowMatrix multiply(const RowMatrix& a, const RowMatrix& b) {
    RowMatrix out(a.rows(), b.cols());
    for (Eigen::Index r = 0; r < a.rows(); ++r) {
        row_times_matrix(a.data() + r * a.cols(), 1, static_cast<std::size_t>(a.cols()), b.data(),
                         static_cast<std::size_t>(b.cols()), static_cast<std::size_t>(b.cols()),
                         out.data() + r * out.cols());
    }
    return out;
}

void multiply_wide(const RowMatrix& g, const double* x, std::size_t n, double* out) {
    const auto rows = static_cast<std::size_t>(g.rows());
    const auto m = static_cast<std::size_t>(g.cols());
    // Rounded up, so the last tile may be narrower: 600 columns give tiles of 256, 256 and 88.
    const std::size_t n_tiles = (n + kTileColumns - 1) / kTileColumns;
    auto tile = [&](std::size_t t) {
        const std::size_t begin = t * kTileColumns;
        const std::size_t width = std::min(kTileColumns, n - begin);
        for (std::size_t r = 0; r < rows; ++r) {
            row_times_matrix(g.data() + r * m, 1, m, x + begin, n, width, out + r * n + begin);
        }
    };
    // For example, 8 x 8 x 1000 is 64000, below 65536, and runs here. The tile body returns
    // nothing, so the pool's result carries no error and is discarded.
    if (rows * m * n < kPoolWork || pool::worker_count() == 1) {
        for (std::size_t t = 0; t < n_tiles; ++t) tile(t);
        return;
    }
    (void)pool::for_each_row(n_tiles, pool::Spread::Always, tile);
}

}  // namespace tessal::dense
