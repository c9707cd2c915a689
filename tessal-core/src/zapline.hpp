#pragma once
// ZapLine: removal of power-line interference (a line frequency and all its harmonics) from a
// multi-channel recording without a notch in every channel's spectrum.
//
// Each demeaned channel is split into a causal moving average over one line period, which holds no
// line component, and the residual. From block covariances of the residual and of its
// line-frequency content, denoising source separation finds the spatial components carrying the
// largest share of line power; the residual loses its fit on the strongest of them.
//
// Every sum is taken in index order with one rounding per addition, also those of the matrix
// products (the linear-algebra library only decomposes symmetric matrices). Loops over channels,
// columns, row ranges and product tiles run on the worker pool: each output entry is computed by one
// task in the same order, so the bits do not depend on the worker count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"

namespace tessal {

// A dense float64 matrix stored column by column: entry (i, j) is values[j * rows + i]. Signal
// matrices have one row per sample and one column per channel, so a channel-major sample buffer is
// such a matrix as it stands.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    Buffer values;

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c) {}  // entries uninitialised
    Matrix(std::size_t r, std::size_t c, Buffer v) : rows(r), cols(c), values(std::move(v)) {}
    static Matrix zeros(std::size_t r, std::size_t c);

    double& operator()(std::size_t i, std::size_t j) { return values[j * rows + i]; }
    double operator()(std::size_t i, std::size_t j) const { return values[j * rows + i]; }
    std::span<double> column(std::size_t j) { return std::span<double>(values).subspan(j * rows, rows); }
    std::span<const double> column(std::size_t j) const {
        return std::span<const double>(values).subspan(j * rows, rows);
    }
};

// The eigenpairs kept by sorted_symmetric_eigen, largest eigenvalue first.
struct KeptEigenpairs {
    Matrix vectors;              // one eigenvector per column
    std::vector<double> values;  // the eigenvalue of each column
};

// Each column minus its mean.
Matrix demean_columns(const Matrix& a);
// Each column scaled to unit root mean square; a column whose factor is not finite becomes zeros.
Matrix normalize_columns_rms(const Matrix& a);
// The eigenpairs of a symmetric matrix in a stable descending order of eigenvalue (equal values keep
// the decomposition's order). When the largest eigenvalue is positive only the pairs with
// eigenvalue / largest > tol are kept; otherwise all of them.
KeptEigenpairs sorted_symmetric_eigen(const Matrix& a, double tol);
// The spatial filters (one per column) of the components ordered by decreasing ratio of biased (c1)
// to baseline (c0) power, each at unit baseline power; InvalidParameter when c0 is rank zero.
Result<Matrix> dss_from_covariances(const Matrix& c0, const Matrix& c1);
// The residual r (n x C) without (n - 1)/n of its least-squares fit on the time courses p (n x k),
// demeaned.
Matrix zapline_project(const Matrix& r, const Matrix& p);

// The channel-major samples as an n_samples x n_channels matrix, and back.
Matrix channels_to_matrix(std::span<const double> samples, std::size_t n_channels, std::size_t n_samples);
void matrix_to_channels(const Matrix& m, std::span<double> out);
// The causal moving average over `period` (> 1) samples: taps 1/period and a last fractional tap;
// samples before the start count as zero. Memory does not depend on the period.
Matrix smooth_line_period(const Matrix& x0, double period);
// The line-bias weight of every bin of an m-point transform at srate: for each harmonic h of fline,
// h = 1 .. harmonics, two Gaussians of width 0.42 Hz at -h fline and +h fline, each scaled to a peak
// of 1 on the bin grid. Each Gaussian is only computed on the bins it reaches before it underflows to
// 0, so the cost grows with the harmonic count but hardly with m.
std::vector<double> line_bias_weights(std::size_t m, double srate, double fline, std::uint64_t harmonics);

// The block length of dss_line when none is given: ten seconds, truncated.
std::uint64_t default_zapline_blocksize(double srate);

// The samples (n_channels channel-major rows) cleaned of the nremove strongest line components,
// with the channel means removed. blocksize is clamped to 1 .. n_samples. After the argument checks,
// NaN or infinite samples are refused, and so are finite ones large enough to make the covariances,
// the components or the result overflow.
Result<Buffer> dss_line(std::span<const double> samples, std::size_t n_channels, std::uint64_t nremove,
                        std::uint64_t blocksize, double srate, double fline);
// The same on samples the caller gives up: their buffer becomes the working matrix, which saves a
// copy of the record. Left untouched when a check fails.
Result<Buffer> dss_line(Buffer&& samples, std::size_t n_channels, std::uint64_t nremove, std::uint64_t blocksize,
                        double srate, double fline);

}  // namespace tessal
