#pragma once
// Matrix products in which every element is one sum taken in ascending index order, started from
// 0.0, each product rounded before it is added (the build never contracts into fused multiply-adds).
// An element therefore has the same bits whichever thread computes it and whatever else is computed
// beside it; speed comes from computing many elements side by side, never from reordering a sum.

#include <cstddef>

#include <Eigen/Core>

namespace tessal::dense {

// Dense row-major matrices of the small and medium products (weights, projections, the model).
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// out[j] = sum over i < m of a[i * a_step] * b[i * b_step + j], for j < n.
// a_step = 1 takes a row of a row-major matrix, a_step = its width a column, a_step = 0 repeats one
// value (with 1.0, the column sums of b).
void row_times_matrix(const double* a, std::size_t a_step, std::size_t m, const double* b, std::size_t b_step,
                      std::size_t n, double* out) noexcept;

// The sum over i < m of a[i] * b[i], the same ordered sum for one pair of vectors.
inline double ordered_dot(const double* a, const double* b, std::size_t m) noexcept {
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) sum += a[i] * b[i];
    return sum;
}

// out (a.rows() x b.cols()) = a * b with ordered sums, on the calling thread.
RowMatrix multiply(const RowMatrix& a, const RowMatrix& b);

// out (rows x n) = g (rows x m) * x (m x n), x row-major with n columns. The columns are cut into
// tiles that stay in cache and the tiles are shared out over the worker pool.
void multiply_wide(const RowMatrix& g, const double* x, std::size_t n, double* out);

}  // namespace tessal::dense
