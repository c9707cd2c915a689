#include "threshold.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>

namespace tessal::atar {

namespace {

double clamp_unit(double p) { return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p); }  // NaN stays NaN

// Where percentile p falls between the order statistics i and j = i + 1 (or the last).
struct Rank {
    std::size_t i;
    std::size_t j;
    double fraction;
};

Rank rank_of(double p, std::size_t m) {
    const double pos = p * static_cast<double>(m - 1);
    const std::size_t i = pos > 0.0 ? static_cast<std::size_t>(std::floor(pos)) : 0;  // NaN gives 0
    return {i, std::min(i + 1, m - 1), pos - static_cast<double>(i)};
}

double sign_of(double w) { return w < 0.0 ? -1.0 : 1.0; }

void eliminate(std::span<double> coefficients, double theta) {
    for (double& w : coefficients) {
        if (std::abs(w) > theta) w = 0.0;
    }
}

void attenuate_linearly(std::span<double> coefficients, double theta, double bf) {
    const double theta_b = bf * theta;
    if (std::abs(theta_b - theta) < 1e-12) return eliminate(coefficients, theta);
    const double r = 1.0 / (theta_b - theta);
    for (double& w : coefficients) {
        const double a = std::abs(w);
        if (a <= theta) continue;
        w = a > theta_b ? 0.0 : (1.0 - (a - theta) * r) * (sign_of(w) * theta);
    }
}

void shrink_softly(std::span<double> coefficients, double theta, double gf) {
    const double theta_g = gf * theta;
    if (std::abs(theta_g) < 1e-12) {
        for (double& w : coefficients) {
            const double a = std::abs(w);
            if (a > theta_g && a > theta) w = sign_of(w) * theta;
        }
        return;
    }
    const double lambda = -std::log((theta - theta_g) / (theta + theta_g)) / theta_g;
    for (double& w : coefficients) {
        if (std::abs(w) <= theta_g) continue;
        w = std::tanh(w * lambda * 0.5) * theta;
    }
}

}  // namespace

std::optional<AtarMode> parse_atar_mode(std::string_view name) {
    // ASCII lower-casing decides exactly as full Unicode lower-casing would: the only non-ASCII
    // characters whose lower case contains ASCII letters are the Kelvin sign (to "k", in no mode name)
    // and the dotted capital I (to "i" plus a combining dot, which no mode name matches).
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "soft") return AtarMode::Soft;
    if (lower == "elim") return AtarMode::Elim;
    if (lower == "linatten" || lower == "lin_atten") return AtarMode::LinAtten;
    return std::nullopt;
}

double inter_percentile_range(std::span<double> values, double lo_percent, double hi_percent) {
    const std::size_t m = values.size();
    if (m == 0) return 0.0;
    const Rank lo = rank_of(clamp_unit(lo_percent / 100.0), m);
    const Rank hi = rank_of(clamp_unit(hi_percent / 100.0), m);

    // NaN (from an overflowed coefficient) ranks after every number: moving all of them behind the
    // numbers first lets the selection compare numbers only.
    const auto numbers_end = std::partition(values.begin(), values.end(), [](double v) { return v == v; });
    const auto n_numbers = static_cast<std::size_t>(numbers_end - values.begin());

    // At most four order statistics: each is selected within the part before the previous (larger)
    // one, which after that selection holds exactly the smaller values.
    std::array<std::size_t, 4> needed{lo.i, lo.j, hi.i, hi.j};
    std::sort(needed.begin(), needed.end(), [](std::size_t a, std::size_t b) { return a > b; });
    std::size_t bound = m;
    for (std::size_t k : needed) {
        if (k >= bound) continue;  // already in place
        const std::size_t end = std::min(bound, n_numbers);
        bound = k;
        if (k >= end) continue;  // a NaN is in place
        const auto first = values.begin();
        const auto at = first + static_cast<std::ptrdiff_t>(k);
        if (k + 1 == end) {
            std::iter_swap(at, std::max_element(first, at + 1));  // the largest of the part
        } else {
            std::nth_element(first, at, first + static_cast<std::ptrdiff_t>(end));
        }
    }

    auto percentile = [&](const Rank& r) { return values[r.i] + r.fraction * (values[r.j] - values[r.i]); };
    return std::abs(percentile(hi) - percentile(lo));
}

double threshold(double ipr, double beta, double k1, double k2, double control_c) {
    const double t = std::exp(ipr * ((-beta) * control_c) / (k2 + k2)) * k2;
    return k1 > t ? k1 : t;  // a NaN k1 gives t
}

void shrink(std::span<double> coefficients, AtarMode mode, double theta, double bf, double gf) {
    if (std::isnan(theta)) return;
    switch (mode) {
    case AtarMode::Elim: return eliminate(coefficients, theta);
    case AtarMode::LinAtten: return attenuate_linearly(coefficients, theta, bf);
    case AtarMode::Soft: return shrink_softly(coefficients, theta, gf);
    }
}

}  // namespace tessal::atar
