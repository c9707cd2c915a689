#include "zapline.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <string_view>
#include <utility>

#include <Eigen/Eigenvalues>

#include "dsp/fft.hpp"
#include "dsp/stats.hpp"
#include "finite.hpp"
#include "nan_order.hpp"
#include "pool.hpp"
#include "sample_matrix.hpp"
#include "saturating.hpp"
#include "text.hpp"

namespace tessal {

namespace {

constexpr double kSigma = 0.4204225284540523;  // Hz: 0.5 - 1/(4 pi)
// exp(-0.5 * 38.7^2) already underflows to 0: bins farther than this from a Gaussian's centre get
// exactly nothing from it, so only the bins within it are computed.
constexpr double kGaussianReach = 40.0 * kSigma;
constexpr double kComponentTolerance = 1e-9;
constexpr double kTimeCourseTolerance = 1e-6;
constexpr double kRegressionTolerance = 1e-12;
constexpr double kDefaultBlockSeconds = 10.0;
constexpr std::size_t kRowChunk = 4096;

// Runs body(i) for i in [0, count) on the pool (from the usual threshold up).
template <class Body>
void parallel(std::size_t count, Body&& body) {
    (void)pool::for_each_row(count, pool::Spread::FromThreshold, std::forward<Body>(body));
}

std::size_t chunk_count(std::size_t rows) { return (rows + kRowChunk - 1) / kRowChunk; }

// Columns of a matrix, or a range of their rows.
struct Columns {
    const double* base;
    std::size_t stride;  // distance between the starts of two columns
    std::size_t rows;
    std::size_t cols;
    const double* column(std::size_t j) const { return base + j * stride; }
};

Columns all_of(const Matrix& a) { return {a.values.data(), a.rows, a.rows, a.cols}; }
Columns row_range(const Matrix& a, std::size_t first, std::size_t count) {
    return {a.values.data() + first, a.rows, count, a.cols};
}

// Entries (i0 .. i0+TI-1, j0 .. j0+TJ-1) of a' b, each summed over the rows in order; the tile's
// sums run side by side so that none waits for the previous addition.
template <std::size_t TI, std::size_t TJ>
void dot_tile(const Columns& a, const Columns& b, std::size_t i0, std::size_t j0, Matrix& out) {
    const double* ap[TI];
    const double* bp[TJ];
    for (std::size_t i = 0; i < TI; ++i) ap[i] = a.column(i0 + i);
    for (std::size_t j = 0; j < TJ; ++j) bp[j] = b.column(j0 + j);
    double acc[TI][TJ] = {};
    for (std::size_t t = 0; t < a.rows; ++t) {
        double av[TI];
        double bv[TJ];
        for (std::size_t i = 0; i < TI; ++i) av[i] = ap[i][t];
        for (std::size_t j = 0; j < TJ; ++j) bv[j] = bp[j][t];
        for (std::size_t i = 0; i < TI; ++i) {
            for (std::size_t j = 0; j < TJ; ++j) acc[i][j] += av[i] * bv[j];
        }
    }
    for (std::size_t i = 0; i < TI; ++i) {
        for (std::size_t j = 0; j < TJ; ++j) out(i0 + i, j0 + j) = acc[i][j];
    }
}

constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileCols = 2;

template <std::size_t TI>
void dot_tile_cols(const Columns& a, const Columns& b, std::size_t i0, std::size_t j0, std::size_t tj, Matrix& out) {
    if (tj == 2) dot_tile<TI, 2>(a, b, i0, j0, out);
    else dot_tile<TI, 1>(a, b, i0, j0, out);
}

void dot_tile_any(const Columns& a, const Columns& b, std::size_t i0, std::size_t ti, std::size_t j0, std::size_t tj,
                  Matrix& out) {
    switch (ti) {
    case 4: dot_tile_cols<4>(a, b, i0, j0, tj, out); break;
    case 3: dot_tile_cols<3>(a, b, i0, j0, tj, out); break;
    case 2: dot_tile_cols<2>(a, b, i0, j0, tj, out); break;
    default: dot_tile_cols<1>(a, b, i0, j0, tj, out); break;
    }
}

// a' b (a.cols x b.cols); entry (i, j) is the sum over rows t, in order, of a(t, i) b(t, j). When a
// and b are the same matrix only the upper triangle is computed and mirrored: a product does not
// depend on the order of its factors, so both triangles have the same bits.
void transpose_times_into(const Columns& a, const Columns& b, bool same, Matrix& out) {
    out.rows = a.cols;
    out.cols = b.cols;
    out.values.resize(a.cols * b.cols);
    struct Tile {
        std::size_t i0, ti, j0, tj;
    };
    std::vector<Tile> tiles;
    for (std::size_t i0 = 0; i0 < a.cols; i0 += kTileRows) {
        const std::size_t ti = std::min(kTileRows, a.cols - i0);
        for (std::size_t j0 = 0; j0 < b.cols; j0 += kTileCols) {
            const std::size_t tj = std::min(kTileCols, b.cols - j0);
            if (!same || j0 + tj > i0) tiles.push_back({i0, ti, j0, tj});
        }
    }
    parallel(tiles.size(), [&](std::size_t k) {
        const Tile& t = tiles[k];
        dot_tile_any(a, b, t.i0, t.ti, t.j0, t.tj, out);
    });
    if (same) {
        for (std::size_t j = 0; j < out.cols; ++j) {
            for (std::size_t i = j + 1; i < out.rows; ++i) out(i, j) = out(j, i);
        }
    }
}

Matrix transpose_times(const Matrix& a, const Matrix& b) {
    Matrix out;
    transpose_times_into(all_of(a), all_of(b), &a == &b, out);
    return out;
}

// a b; entry (i, j) is the sum over k, in order, of a(i, k) b(k, j). Row ranges run side by side.
Matrix times(const Matrix& a, const Matrix& b) {
    Matrix out(a.rows, b.cols);
    parallel(chunk_count(a.rows), [&](std::size_t chunk) {
        const std::size_t first = chunk * kRowChunk;
        const std::size_t last = std::min(a.rows, first + kRowChunk);
        for (std::size_t j = 0; j < b.cols; ++j) {
            double* o = out.column(j).data();
            for (std::size_t t = first; t < last; ++t) o[t] = 0.0;
            for (std::size_t k = 0; k < a.cols; ++k) {
                const double* x = a.column(k).data();
                const double f = b(k, j);
                for (std::size_t t = first; t < last; ++t) o[t] += x[t] * f;
            }
        }
    });
    return out;
}

void demean_in_place(Matrix& a) {
    if (a.rows == 0) return;
    parallel(a.cols, [&](std::size_t j) {
        std::span<double> x = a.column(j);
        const double mean = dsp::row_mean(x);
        for (double& v : x) v = v - mean;
    });
}

void normalize_in_place(Matrix& a) {
    const double rows = static_cast<double>(a.rows);
    parallel(a.cols, [&](std::size_t j) {
        std::span<double> x = a.column(j);
        double s = 0.0;
        for (double v : x) s += v * v;
        double f = std::pow(s / rows, -0.5);
        if (!std::isfinite(f)) f = 0.0;
        for (double& v : x) v = v * f;
    });
}

// The residual r becomes the cleaned residual; p is used up.
void project_out(Matrix& r, Matrix p) {
    const std::size_t n = r.rows;
    demean_in_place(r);  // Xd
    demean_in_place(p);
    normalize_in_place(p);  // Pn
    const KeptEigenpairs directions = sorted_symmetric_eigen(transpose_times(p, p), kTimeCourseTolerance);
    Matrix q = times(p, directions.vectors);
    p = Matrix();
    normalize_in_place(q);

    Matrix cq = transpose_times(q, q);
    const double n_minus_1 = static_cast<double>(n - 1);
    for (double& v : cq.values) v = v / n_minus_1;
    // Cx' = (Q' Xd) / n: the same products in the same order as (Xd' Q) / n, transposed.
    Matrix cx_t = transpose_times(q, r);
    const double n_rows = static_cast<double>(n);
    for (double& v : cx_t.values) v = v / n_rows;

    const KeptEigenpairs u = sorted_symmetric_eigen(cq, kRegressionTolerance);
    Matrix g = transpose_times(u.vectors, cx_t);
    for (std::size_t j = 0; j < g.rows; ++j) {
        const double inverse = 1.0 / u.values[j];
        for (std::size_t c = 0; c < g.cols; ++c) g(j, c) = g(j, c) * inverse;
    }
    const Matrix beta = times(u.vectors, g);

    // r - q beta, each entry of the product summed over the components in order.
    parallel(chunk_count(n), [&](std::size_t chunk) {
        const std::size_t first = chunk * kRowChunk;
        const std::size_t last = std::min(n, first + kRowChunk);
        double fit[kRowChunk];
        for (std::size_t c = 0; c < r.cols; ++c) {
            for (std::size_t t = first; t < last; ++t) fit[t - first] = 0.0;
            for (std::size_t j = 0; j < q.cols; ++j) {
                const double* qj = q.column(j).data();
                const double b = beta(j, c);
                for (std::size_t t = first; t < last; ++t) fit[t - first] += qj[t] * b;
            }
            double* x = r.column(c).data();
            for (std::size_t t = first; t < last; ++t) x[t] = x[t] - fit[t - first];
        }
    });
    demean_in_place(r);
}

// Visits the bins of an m-point grid of spacing q whose frequency lies within kGaussianReach of
// centre (with two bins to spare on each side): bin k has frequency k q below first_negative and
// (k - m) q from there on.
template <class Visit>
void for_bins_near(std::size_t m, std::size_t first_negative, double q, double centre, Visit&& visit) {
    const double lo = (centre - kGaussianReach) / q;
    const double hi = (centre + kGaussianReach) / q;
    const auto signed_m = static_cast<std::int64_t>(m);
    std::int64_t j_lo = -signed_m;
    std::int64_t j_hi = signed_m;
    if (q > 0.0 && std::isfinite(lo) && std::isfinite(hi)) {
        const double bound = static_cast<double>(m) + 4.0;
        j_lo = static_cast<std::int64_t>(std::clamp(std::floor(lo), -bound, bound)) - 2;
        j_hi = static_cast<std::int64_t>(std::clamp(std::ceil(hi), -bound, bound)) + 2;
    }
    const auto positive_end = static_cast<std::int64_t>(first_negative);
    for (std::int64_t j = std::max<std::int64_t>(j_lo, 0); j <= std::min(j_hi, positive_end - 1); ++j) {
        visit(static_cast<std::size_t>(j));
    }
    for (std::int64_t j = std::max(j_lo, positive_end - signed_m); j <= std::min<std::int64_t>(j_hi, -1); ++j) {
        visit(static_cast<std::size_t>(j + signed_m));
    }
}

// The biased block: every column of the block through the line-bias filter.
void bias_filter(const Columns& block, std::span<const double> weights, const dsp::fft::Plan& forward,
                 const dsp::fft::Plan& inverse, Matrix& y) {
    const std::size_t m = block.rows;
    const double scale = 2.0 / static_cast<double>(m);
    (void)pool::for_each_row_with(
        block.cols, pool::Spread::FromThreshold, [m] { return dsp::fft::ComplexBuffer(m); },
        [&](dsp::fft::ComplexBuffer& buffer, std::size_t j) {
            const double* x = block.column(j);
            for (std::size_t t = 0; t < m; ++t) buffer[t] = dsp::fft::Complex(x[t], 0.0);
            forward.execute(buffer);
            for (std::size_t k = 0; k < m; ++k) {
                buffer[k] = dsp::fft::Complex(buffer[k].real() * weights[k], buffer[k].imag() * weights[k]);
            }
            inverse.execute(buffer);
            double* out = y.column(j).data();
            for (std::size_t t = 0; t < m; ++t) out[t] = buffer[t].real() * scale;
        });
}

void add_into(Matrix& sum, const Matrix& term) {
    for (std::size_t i = 0; i < sum.values.size(); ++i) sum.values[i] = sum.values[i] + term.values[i];
}

struct LineShape {
    std::size_t n;      // samples per channel
    std::size_t block;  // the clamped block length
    std::uint64_t harmonics;
};

// Finite samples too large for the sums of squares, or for what is built from them: the covariances,
// components and output would hold infinities or NaN, in every channel.
Unexpected<CoreError> too_large(std::string_view what) {
    return invalid_parameter(cat("ZapLine: input values are too large (", what, " overflow)"));
}

Result<LineShape> check_line_input(std::span<const double> samples, std::size_t n_channels, std::uint64_t blocksize,
                                   double srate, double fline) {
    const std::size_t length = samples.size();
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (!std::isfinite(srate) || srate <= 0.0) return fail(CoreError::InvalidSamplingRate{srate});
    if (!std::isfinite(fline) || fline <= 0.0 || fline >= 0.5 * srate) {
        return invalid_parameter(cat("line frequency ", fline, " must be in (0, fs/2)"));
    }
    if (length == 0) return fail(CoreError::DimensionMismatch{0, n_channels});
    auto n_samples = samples_per_channel(length, n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    const std::size_t n = *n_samples;
    const std::size_t bs = static_cast<std::size_t>(std::clamp<std::uint64_t>(blocksize, 1, n));
    if (n_channels > bs) {
        return invalid_parameter(cat("ZapLine block size ", bs, " must be >= n_channels ", n_channels));
    }
    // A line period of more than twice the record: the harmonic count has no other bound (a tiny line
    // frequency would run for days), and no harmonic of such a line is visible in the record anyway.
    const std::uint64_t harmonics = saturating_u64(std::floor((0.5 * srate) / fline));
    if (harmonics > n) {
        return invalid_parameter(cat("ZapLine harmonic count ", harmonics, " must be <= n_samples ", n));
    }
    // The covariances mix every channel into every output channel: one NaN or infinity would leave
    // no channel of the result a number.
    if (!rows_all_finite(samples, n_channels)) {
        return invalid_parameter("ZapLine: input contains NaN or infinite values");
    }
    return LineShape{n, bs, harmonics};
}

// ZapLine on the samples x0 (n x C), which it demeans and then uses as its residual.
Result<Buffer> zap(Matrix x0, const LineShape& shape, std::uint64_t nremove, double srate, double fline) {
    const std::size_t n = shape.n;
    const std::size_t n_channels = x0.cols;
    demean_in_place(x0);
    Matrix s = smooth_line_period(x0, srate / fline);
    Matrix& r = x0;  // the residual, in place
    parallel(n_channels, [&](std::size_t c) {
        std::span<double> x = r.column(c);
        std::span<const double> sm = s.column(c);
        for (std::size_t t = 0; t < n; ++t) x[t] = x[t] - sm[t];
    });

    const std::size_t m = shape.block;
    const std::vector<double> weights = line_bias_weights(m, srate, fline, shape.harmonics);
    const dsp::fft::Plan forward(m, dsp::fft::Direction::Forward);
    const dsp::fft::Plan inverse(m, dsp::fft::Direction::Inverse);
    Matrix c0 = Matrix::zeros(n_channels, n_channels);
    Matrix c1 = Matrix::zeros(n_channels, n_channels);
    Matrix y(m, n_channels);
    Matrix term;
    // Rows after the last whole block take no part in the covariances.
    for (std::size_t b = 0; b < n / m; ++b) {
        const Columns block = row_range(r, b * m, m);
        transpose_times_into(block, block, true, term);
        add_into(c0, term);
        bias_filter(block, weights, forward, inverse, y);
        transpose_times_into(all_of(y), all_of(y), true, term);
        add_into(c1, term);
    }
    y = Matrix();
    if (!all_finite(c0.values) || !all_finite(c1.values)) return too_large("their covariances");

    auto components = dss_from_covariances(c0, c1);
    if (!components) return Unexpected(components.error());
    Matrix& d = *components;
    if (!all_finite(d.values)) return too_large("the line components");
    const std::size_t k = static_cast<std::size_t>(std::clamp<std::uint64_t>(nremove, 1, d.cols));
    d.cols = k;  // the first k columns, stored first
    d.values.resize(d.rows * k);

    project_out(r, times(r, d));
    std::atomic<bool> finite{true};
    parallel(n_channels, [&](std::size_t c) {
        std::span<double> out = s.column(c);
        std::span<const double> x = r.column(c);
        for (std::size_t t = 0; t < n; ++t) out[t] = out[t] + x[t];
        if (!all_finite(out)) finite.store(false, std::memory_order_relaxed);
    });
    if (!finite.load(std::memory_order_relaxed)) return too_large("the cleaned channels");
    return std::move(s.values);
}

}  // namespace

Matrix Matrix::zeros(std::size_t r, std::size_t c) {
    Matrix m(r, c);
    std::fill(m.values.begin(), m.values.end(), 0.0);
    return m;
}

Matrix demean_columns(const Matrix& a) {
    Matrix out = a;
    demean_in_place(out);
    return out;
}

Matrix normalize_columns_rms(const Matrix& a) {
    Matrix out = a;
    normalize_in_place(out);
    return out;
}

KeptEigenpairs sorted_symmetric_eigen(const Matrix& a, double tol) {
    const auto m = static_cast<Eigen::Index>(a.rows);
    const Eigen::Map<const Eigen::MatrixXd> map(a.values.data(), m, m);
    // Returns for every input; with NaN or infinite entries its results are NaN.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(map, Eigen::ComputeEigenvectors);
    const Eigen::VectorXd& lambda = solver.eigenvalues();
    const Eigen::MatrixXd& u = solver.eigenvectors();

    std::vector<std::size_t> order(a.rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Non-finite covariances give NaN eigenvalues: they go last, and equal values keep their order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        return greater_nan_last(lambda[static_cast<Eigen::Index>(i)], lambda[static_cast<Eigen::Index>(j)]);
    });
    const double lmax = lambda[static_cast<Eigen::Index>(order[0])];
    std::vector<std::size_t> kept;
    for (std::size_t i : order) {
        if (!(lmax > 0.0) || lambda[static_cast<Eigen::Index>(i)] / lmax > tol) kept.push_back(i);
    }

    KeptEigenpairs pairs;
    pairs.vectors = Matrix(a.rows, kept.size());
    for (std::size_t j = 0; j < kept.size(); ++j) {
        const auto src = static_cast<Eigen::Index>(kept[j]);
        for (std::size_t i = 0; i < a.rows; ++i) pairs.vectors(i, j) = u(static_cast<Eigen::Index>(i), src);
        pairs.values.push_back(lambda[src]);
    }
    return pairs;
}

Result<Matrix> dss_from_covariances(const Matrix& c0, const Matrix& c1) {
    const KeptEigenpairs baseline = sorted_symmetric_eigen(c0, kComponentTolerance);
    if (baseline.values.empty() || baseline.values[0] <= 0.0) {
        return invalid_parameter("ZapLine: baseline covariance is rank zero");
    }
    // Whitening: each kept eigenvector divided by the root of its eigenvalue.
    Matrix w = baseline.vectors;
    for (std::size_t i = 0; i < w.cols; ++i) {
        const double root = std::sqrt(baseline.values[i]);
        for (double& v : w.column(i)) v = v / root;
    }
    const Matrix whitened = times(transpose_times(w, c1), w);
    const KeptEigenpairs biased = sorted_symmetric_eigen(whitened, kComponentTolerance);
    Matrix d = times(w, biased.vectors);

    // Unit baseline power: column i divided by the root of (d' c0 d)(i, i) when that is positive.
    const Matrix dt_c0 = transpose_times(d, c0);
    for (std::size_t i = 0; i < d.cols; ++i) {
        double e = 0.0;
        for (std::size_t c = 0; c < d.rows; ++c) e += dt_c0(i, c) * d(c, i);
        if (e > 0.0) {
            const double root = std::sqrt(e);
            for (double& v : d.column(i)) v = v / root;
        }
    }
    return d;
}

Matrix zapline_project(const Matrix& r, const Matrix& p) {
    Matrix out = r;
    project_out(out, p);
    return out;
}

Matrix channels_to_matrix(std::span<const double> samples, std::size_t n_channels, std::size_t n_samples) {
    Matrix x(n_samples, n_channels);
    std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n_samples * n_channels), x.values.begin());
    return x;
}

void matrix_to_channels(const Matrix& m, std::span<double> out) {
    std::copy(m.values.begin(), m.values.end(), out.begin());
}

Matrix smooth_line_period(const Matrix& x0, double period) {
    const std::size_t n = x0.rows;
    // The taps in closed form: d of 1/T, then (T - d)/T, which is what dividing d ones and T - d by
    // their sum T gives.
    const std::uint64_t d = saturating_u64(period);
    const double tap = 1.0 / period;
    const double last_tap = (period - static_cast<double>(d)) / period;
    // Taps beyond the record's length never reach an output.
    const std::size_t reach = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(d, n - 1));
    Matrix s(n, x0.cols);
    parallel(x0.cols, [&](std::size_t c) {
        const double* x = x0.column(c).data();
        double* out = s.column(c).data();
        for (std::size_t first = 0; first < n; first += kRowChunk) {
            const std::size_t last = std::min(n, first + kRowChunk);
            for (std::size_t t = first; t < last; ++t) out[t] = 0.0;
            // Each output adds its taps in increasing m, like the sum written out.
            for (std::size_t m = 0; m <= std::min(reach, last - 1); ++m) {
                const double k = m < d ? tap : last_tap;
                for (std::size_t t = std::max(first, m); t < last; ++t) out[t] += k * x[t - m];
            }
        }
    });
    return s;
}

std::vector<double> line_bias_weights(std::size_t m, double srate, double fline, std::uint64_t harmonics) {
    std::vector<double> weights(m, 0.0);
    const double q = srate / static_cast<double>(m);
    const std::size_t first_negative = m / 2 + m % 2;
    auto frequency = [&](std::size_t k) {
        const auto offset = static_cast<std::int64_t>(k) - (k >= first_negative ? static_cast<std::int64_t>(m) : 0);
        return static_cast<double>(offset) * q;
    };
    std::vector<std::size_t> bins;
    std::vector<double> g;
    for (std::uint64_t h = 1; h <= harmonics; ++h) {
        const double c = static_cast<double>(h) * fline;
        for (const bool plus : {true, false}) {  // the Gaussian of (f + c), then that of (f - c)
            bins.clear();
            g.clear();
            double peak = 0.0;
            for_bins_near(m, first_negative, q, plus ? -c : c, [&](std::size_t k) {
                const double z = (plus ? frequency(k) + c : frequency(k) - c) / kSigma;
                const double v = std::exp((z * z) * -0.5);
                bins.push_back(k);
                g.push_back(v);
                if (v > peak) peak = v;
            });
            if (!(peak > 0.0)) continue;
            for (std::size_t i = 0; i < bins.size(); ++i) weights[bins[i]] = weights[bins[i]] + g[i] / peak;
        }
    }
    return weights;
}

std::uint64_t default_zapline_blocksize(double srate) { return saturating_u64(kDefaultBlockSeconds * srate); }

Result<Buffer> dss_line(std::span<const double> samples, std::size_t n_channels, std::uint64_t nremove,
                        std::uint64_t blocksize, double srate, double fline) {
    auto shape = check_line_input(samples, n_channels, blocksize, srate, fline);
    if (!shape) return Unexpected(shape.error());
    return zap(channels_to_matrix(samples, n_channels, shape->n), *shape, nremove, srate, fline);
}

Result<Buffer> dss_line(Buffer&& samples, std::size_t n_channels, std::uint64_t nremove, std::uint64_t blocksize,
                        double srate, double fline) {
    auto shape = check_line_input(samples, n_channels, blocksize, srate, fline);
    if (!shape) return Unexpected(shape.error());
    return zap(Matrix(shape->n, n_channels, std::move(samples)), *shape, nremove, srate, fline);
}

}  // namespace tessal
