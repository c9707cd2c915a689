#include "poly.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>

#include "finite.hpp"

namespace tessal {

namespace {

// Degrees 0 to 3: the full (d+1) x (d+1) system A'A c = A'y, accumulated in one pass and solved by
// Gauss-Jordan elimination with partial pivoting.
std::optional<std::vector<double>> fit_normal_equations(std::span<const double> x, std::span<const double> y,
                                                        std::size_t degree) {
    const std::size_t m = degree + 1;
    std::array<std::array<double, 4>, 4> a{};
    std::array<double, 4> b{};
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i];
        std::array<double, 4> p = {1.0, xi, xi * xi, 0.0};
        p[3] = xi * p[2];
        for (std::size_t r = 0; r < m; ++r) {
            b[r] += y[i] * p[r];
            for (std::size_t c = 0; c < m; ++c) a[r][c] += p[c] * p[r];
        }
    }
    for (std::size_t i = 0; i < m; ++i) {
        // The first row wins ties, and a NaN magnitude never replaces the one kept.
        std::size_t pivot = i;
        double kept = std::fabs(a[i][i]);
        for (std::size_t r = i + 1; r < m; ++r) {
            if (std::fabs(a[r][i]) > kept) {
                kept = std::fabs(a[r][i]);
                pivot = r;
            }
        }
        if (!(kept > 1e-12)) return std::nullopt;
        if (pivot != i) {
            for (std::size_t c = i; c < m; ++c) std::swap(a[i][c], a[pivot][c]);
            std::swap(b[i], b[pivot]);
        }
        const double h = a[i][i];
        for (std::size_t c = i; c < m; ++c) a[i][c] /= h;
        b[i] /= h;
        for (std::size_t l = 0; l < m; ++l) {
            if (l == i) continue;
            const double f = a[l][i];
            for (std::size_t c = i; c < m; ++c) a[l][c] -= a[i][c] * f;
            b[l] -= f * b[i];
        }
    }
    return std::vector<double>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(m));
}

// Degree 4 and above: Householder QR of the n x (d+1) Vandermonde matrix, then back substitution.
std::optional<std::vector<double>> fit_householder(std::span<const double> x, std::span<const double> y,
                                                   std::size_t degree) {
    const std::size_t n = x.size();
    const std::size_t m = degree + 1;
    if (m > std::vector<double>().max_size() / n) throw std::bad_alloc();
    // Column-major: element (r, k) is a[k * n + r], so each column is contiguous.
    std::vector<double> a(n * m);
    for (std::size_t r = 0; r < n; ++r) a[r] = 1.0;
    for (std::size_t k = 1; k < m; ++k) {
        for (std::size_t r = 0; r < n; ++r) a[k * n + r] = a[(k - 1) * n + r] * x[r];
    }
    std::vector<double> z(y.begin(), y.end());
    std::vector<double> u(n);

    // Reflects rows k .. n-1 of v by I - beta u u'.
    auto reflect = [&](double* v, std::size_t len, double beta) {
        double dot = 0.0;
        for (std::size_t j = 0; j < len; ++j) dot += u[j] * v[j];
        const double s = beta * dot;
        for (std::size_t j = 0; j < len; ++j) v[j] -= u[j] * s;
    };

    for (std::size_t k = 0; k < m; ++k) {
        const double* column = &a[k * n];
        double squares = 0.0;
        for (std::size_t r = k; r < n; ++r) squares += column[r] * column[r];
        const double norm = std::sqrt(squares);
        if (norm < 1e-15 || !std::isfinite(norm)) return std::nullopt;
        const std::size_t len = n - k;
        u[0] = column[k] >= 0.0 ? column[k] + norm : column[k] - norm;
        for (std::size_t j = 1; j < len; ++j) u[j] = column[k + j];
        double w = 0.0;
        for (std::size_t j = 0; j < len; ++j) w += u[j] * u[j];
        if (w < 1e-30) continue;
        const double beta = 2.0 / w;
        for (std::size_t c = k; c < m; ++c) reflect(&a[c * n + k], len, beta);
        reflect(&z[k], len, beta);
    }

    std::vector<double> coeffs(m);
    for (std::size_t k = m; k-- > 0;) {
        double v = z[k];
        for (std::size_t c = k + 1; c < m; ++c) v -= a[c * n + k] * coeffs[c];
        const double diagonal = a[k * n + k];
        if (!std::isfinite(diagonal) || std::fabs(diagonal) < 1e-12) return std::nullopt;
        coeffs[k] = v / diagonal;
    }
    return coeffs;
}

}  // namespace

std::optional<std::vector<double>> fit_polynomial(std::span<const double> x, std::span<const double> y,
                                                  std::uint64_t degree) {
    // n > degree is tested before degree + 1 is formed, so the largest degree cannot wrap.
    if (x.size() != y.size() || !(x.size() > degree)) return std::nullopt;
    if (!all_finite(x) || !all_finite(y)) return std::nullopt;
    const auto d = static_cast<std::size_t>(degree);
    return d <= 3 ? fit_normal_equations(x, y, d) : fit_householder(x, y, d);
}

void eval_polynomial(std::span<const double> coeffs, std::span<const double> xs, std::vector<double>& out) {
    out.resize(xs.size());
    // Horner's scheme for a few points side by side: each point's chain of multiply-adds is the same,
    // and the points' chains overlap instead of waiting one after the other.
    constexpr std::size_t kPoints = 8;
    std::size_t i = 0;
    for (; i + kPoints <= xs.size(); i += kPoints) {
        double value[kPoints], x[kPoints];
        for (std::size_t j = 0; j < kPoints; ++j) {
            value[j] = 0.0;
            x[j] = xs[i + j];
        }
        for (std::size_t k = coeffs.size(); k-- > 0;) {
            const double c = coeffs[k];
            for (std::size_t j = 0; j < kPoints; ++j) value[j] = value[j] * x[j] + c;
        }
        for (std::size_t j = 0; j < kPoints; ++j) out[i + j] = value[j];
    }
    for (; i < xs.size(); ++i) {
        double value = 0.0;
        for (std::size_t k = coeffs.size(); k-- > 0;) value = value * xs[i] + coeffs[k];
        out[i] = value;
    }
}

}  // namespace tessal
