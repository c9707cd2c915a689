/*
 * Checks that the matrix products give exactly the same bits as a plain loop adding terms in
 * ascending order. The row kernel is compared with such a loop first, and then serves as the
 * reference for the wide product, whose result in turn is compared with the general multiply.
 * Comparisons are exact because a different order of additions may change the last bits.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ordered_product.hpp"
#include "simd/path.hpp"

namespace tessal::dense {
namespace {

std::vector<double> random_values(std::size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(n);
    for (double& x : v) x = normal(g);
    return v;
}

// Every output is the plain sum in ascending order, bit for bit, whatever the width of the blocks
// that compute it side by side (16, 8, 4 and single columns), the step through a and the
// instruction-set path.
TEST(OrderedProduct, RowTimesMatrixIsTheOrderedSum) {
    const std::vector<double> a = random_values(300, 1);
    // Rows of b are 50 apart while at most 37 columns are used, so a kernel that mistook the width
    // for the stride would read wrong values. The largest index into a is 79 * 3 = 237, within its
    // 300 values.
    const std::vector<double> b = random_values(std::size_t{80} * 50, 2);
    std::vector<simd::Path> paths{simd::Path::Sse2};
    if (simd::avx2_available()) paths.push_back(simd::Path::Avx2);
    for (simd::Path path : paths) {
        simd::ForcedPath forced(path);
        // A step of 0 uses a[0] for every row, 1 reads neighbours and 3 skips values.
        for (std::size_t a_step : {0, 1, 3}) {
            for (std::size_t m : {0, 1, 7, 80}) {
                for (std::size_t n = 1; n <= 37; ++n) {
                    // The -1 fill shows whether each output is really written: with m = 0 the sum
                    // is empty and must come out as 0.
                    std::vector<double> out(n, -1.0);
                    row_times_matrix(a.data(), a_step, m, b.data(), 50, n, out.data());
                    for (std::size_t j = 0; j < n; ++j) {
                        double want = 0.0;
                        for (std::size_t i = 0; i < m; ++i) want += a[i * a_step] * b[i * 50 + j];
                        ASSERT_EQ(out[j], want) << "a_step " << a_step << " m " << m << " n " << n << " j " << j;
                    }
                }
            }
        }
    }
}

TEST(OrderedProduct, WideProductsDoNotDependOnTheirTiles) {
    const std::size_t rows = 9, m = 20, n = 1000;  // several tiles, enough work for the pool
    RowMatrix g(rows, m);
    const std::vector<double> gv = random_values(rows * m, 3);
    std::copy(gv.begin(), gv.end(), g.data());
    const std::vector<double> x = random_values(m * n, 4);
    std::vector<double> out(rows * n);
    multiply_wide(g, x.data(), n, out.data());
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<double> row(n);
        row_times_matrix(g.data() + r * m, 1, m, x.data(), n, n, row.data());
        for (std::size_t t = 0; t < n; ++t) ASSERT_EQ(out[r * n + t], row[t]) << r << " " << t;
    }
    const RowMatrix xm = Eigen::Map<const RowMatrix>(x.data(), m, n);
    const RowMatrix small = multiply(g, xm);
    for (std::size_t e = 0; e < rows * n; ++e) ASSERT_EQ(small.data()[e], out[e]);
}

}  // namespace
}  // namespace tessal::dense
