#include "slepian.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace tessal::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfBandwidth = 4.0;  // NW
constexpr std::size_t kMaxTapers = 8;
constexpr int kMaxBisections = 100;
constexpr int kInversePasses = 3;

// The symmetric tridiagonal matrix whose eigenvectors are the Slepian sequences of length m:
// diagonal d, and off-diagonal e coupling rows i and i + 1. It is never stored densely.
struct Tridiagonal {
    std::vector<double> d;
    std::vector<double> e;
};

Tridiagonal concentration_matrix(std::size_t m) {
    const double c = std::cos((kHalfBandwidth / static_cast<double>(m)) * kTwoPi);
    Tridiagonal t;
    t.d.resize(m);
    t.e.resize(m - 1);
    for (std::size_t i = 0; i < m; ++i) {
        const double h = (static_cast<double>(m - 1) - 2.0 * static_cast<double>(i)) * 0.5;
        t.d[i] = (h * h) * c;
    }
    for (std::size_t i = 0; i + 1 < m; ++i) {
        t.e[i] = (static_cast<double>(m - (i + 1)) * static_cast<double>(i + 1)) * 0.5;
    }
    return t;
}

// Number of negative pivots of T - x I, which is the number of eigenvalues below x. A pivot too
// small to divide by becomes -u, after it has been counted by its own sign.
std::size_t count_below(const Tridiagonal& t, double x, double u) {
    std::size_t count = 0;
    double q = 1.0;
    for (std::size_t i = 0; i < t.d.size(); ++i) {
        const double p = i == 0 ? t.d[0] - x : (t.d[i] - x) - (t.e[i - 1] * t.e[i - 1]) / q;
        if (p < 0.0) ++count;
        q = std::fabs(p) < u ? -u : p;
    }
    return count;
}

double guard_pivot(double p, double u) {
    if (p == 0.0) return u;
    if (std::fabs(p) < u) return p < 0.0 ? -u : u;
    return p;
}

// The work arrays of one solve, kept for all solves of a set.
struct SolverScratch {
    std::vector<double> a, b, c, f, y;
};

// Solves (T - lambda I) y = v by Gaussian elimination with partial pivoting (one fill diagonal
// above the super-diagonal); v is overwritten with y.
void solve_shifted(const Tridiagonal& t, double lambda, double u, std::vector<double>& v, SolverScratch& s) {
    const std::size_t m = t.d.size();
    s.a.resize(m);
    for (std::size_t i = 0; i < m; ++i) s.a[i] = t.d[i] - lambda;
    s.b.assign(t.e.begin(), t.e.end());
    s.c.assign(t.e.begin(), t.e.end());
    s.f.assign(m, 0.0);
    std::vector<double>& a = s.a;
    std::vector<double>& b = s.b;
    std::vector<double>& c = s.c;
    std::vector<double>& f = s.f;

    for (std::size_t l = 1; l < m; ++l) {
        if (std::fabs(a[l - 1]) >= std::fabs(b[l - 1])) {
            a[l - 1] = guard_pivot(a[l - 1], u);
            const double r = b[l - 1] / a[l - 1];
            a[l] = a[l] - c[l - 1] * r;
            v[l] = v[l] - r * v[l - 1];
            f[l - 1] = 0.0;
        } else {  // rows l - 1 and l change places (also when the comparison met a NaN)
            const double r = a[l - 1] / b[l - 1];
            a[l - 1] = b[l - 1];
            const double old = a[l];
            a[l] = c[l - 1] - r * old;
            if (l - 1 < m - 2) {
                f[l - 1] = c[l];
                c[l] = -r * c[l];
            }
            c[l - 1] = old;
            const double upper = v[l - 1];
            v[l - 1] = v[l];
            v[l] = upper - r * v[l];
        }
    }

    std::vector<double>& y = s.y;
    y.resize(m);
    a[m - 1] = guard_pivot(a[m - 1], u);
    y[m - 1] = v[m - 1] / a[m - 1];
    y[m - 2] = (v[m - 2] - y[m - 1] * c[m - 2]) / a[m - 2];
    for (std::size_t i = m - 2; i-- > 0;) y[i] = ((v[i] - y[i + 1] * c[i]) - f[i] * y[i + 2]) / a[i];
    v.swap(y);
}

double dot(std::span<const double> x, std::span<const double> y) {
    double sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * y[i];
    return sum;
}

// Modified Gram-Schmidt against the tapers found so far, in their order.
void orthogonalise(std::vector<double>& v, const TaperSet& found) {
    for (const std::vector<double>& t : found) {
        const double p = dot(v, t);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = v[i] - p * t[i];
    }
}

void normalise(std::vector<double>& v) {
    const double sq = dot(v, v);
    if (!(sq > 0.0)) return;
    const double norm = std::sqrt(sq);
    for (double& x : v) x = x / norm;
}

// The sign convention: an even taper sums to a positive value, an odd one starts with a positive
// lobe (its first entry of square above max(1/m, 1e-7) is positive).
void fix_sign(std::vector<double>& v, std::size_t k) {
    bool negate = false;
    if (k % 2 == 0) {
        double sum = 0.0;
        for (double x : v) sum += x;
        negate = sum < 0.0;
    } else {
        const double threshold = std::max(1.0 / static_cast<double>(v.size()), 1e-7);
        for (double x : v) {
            if (x * x > threshold) {
                negate = x < 0.0;
                break;
            }
        }
    }
    if (negate) {
        for (double& x : v) x = -x;
    }
}

}  // namespace

TaperSet dpss_tapers(std::size_t n) {
    if (n < 2) return TaperSet(kMaxTapers, std::vector<double>{1.0});
    const std::size_t m = n + 1;
    const std::size_t k_count = std::min(m, kMaxTapers);
    const Tridiagonal t = concentration_matrix(m);

    double g_hi = 0.0;
    double g_lo = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double below = i > 0 ? std::fabs(t.e[i - 1]) : 0.0;
        const double above = i + 1 < m ? std::fabs(t.e[i]) : 0.0;
        const double hi = t.d[i] + below + above;
        const double lo = t.d[i] - below - above;
        g_hi = i == 0 ? hi : std::max(g_hi, hi);
        g_lo = i == 0 ? lo : std::min(g_lo, lo);
    }
    const double u = std::max(std::max(std::fabs(g_hi), std::fabs(g_lo)), 1.0) * 0x1p-52;
    const double span = std::max(g_hi - g_lo, 1.0);
    const double lo0 = g_lo - span;
    const double hi0 = g_hi + span;

    TaperSet tapers;
    tapers.reserve(k_count);
    SolverScratch scratch;
    for (std::size_t k = 0; k < k_count; ++k) {
        // The k-th largest eigenvalue: more than m - 1 - k eigenvalues below x means it is below x.
        double lo = lo0;
        double hi = hi0;
        for (int step = 0; step < kMaxBisections && !(hi - lo < 4.0 * u); ++step) {
            const double mid = (hi + lo) * 0.5;
            if (count_below(t, mid, u) > m - 1 - k) hi = mid;
            else lo = mid;
        }
        const double lambda = (hi + lo) * 0.5;

        // Inverse iteration from a fixed start, so that every call gives the same bits.
        std::vector<double> v(m);
        for (std::size_t i = 0; i < m; ++i) v[i] = std::sin(static_cast<double>(i) * 1.2345 + 0.6);
        for (int pass = 0; pass < kInversePasses; ++pass) {
            orthogonalise(v, tapers);
            solve_shifted(t, lambda, u, v, scratch);
            normalise(v);
        }
        orthogonalise(v, tapers);
        normalise(v);
        tapers.push_back(std::move(v));
    }

    for (std::size_t k = 0; k < tapers.size(); ++k) {
        fix_sign(tapers[k], k);
    }
    for (std::vector<double>& taper : tapers) taper.resize(n);
    return tapers;
}

}  // namespace tessal::dsp
