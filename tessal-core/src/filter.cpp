#include "filter.hpp"

#include <cmath>
#include <string>

#include "text.hpp"

namespace tessal {

namespace {

using Complex = std::complex<double>;

constexpr double kPi = 3.141592653589793;

bool is_band(FilterType type) { return type == FilterType::BandPass || type == FilterType::BandStop; }

// The section walk's notion of a real root (pair_conjugates uses |Im| <= 1e-9 instead).
bool is_real_pole(Complex c) { return std::abs(c.imag()) < 1e-9; }

// Roots ordered by real part; equal or incomparable real parts by imaginary part.
bool sorts_before(Complex a, Complex b) {
    if (a.real() < b.real()) return true;
    if (a.real() > b.real()) return false;
    return a.imag() < b.imag();
}

Unexpected<CoreError> non_finite_coefficients() { return invalid_parameter("Biquad coefficients must all be finite"); }

Unexpected<CoreError> unpaired_pole() {
    return invalid_parameter("design_butter: unpaired complex pole; pole table is malformed");
}

// The section with zeros z1, z2 and poles p1, p2.
Result<Biquad> biquad_of(Complex z1, Complex z2, Complex p1, Complex p2) {
    return biquad_from_coeffs(1.0, -(z1.real() + z2.real()), z1.real() * z2.real() - z1.imag() * z2.imag(), 1.0,
                              -(p1.real() + p2.real()), p1.real() * p2.real() - p1.imag() * p2.imag());
}

// A first-order section keeps only the real part of its zero and pole.
Result<Biquad> first_order_of(Complex z, Complex p) {
    if (!std::isfinite(z.real()) || !std::isfinite(p.real())) return non_finite_coefficients();
    Biquad s;
    s.b0 = 1.0;
    s.b1 = -z.real();
    s.a1 = -p.real();
    return s;
}

// Whether the section walk joins pole j with the pole after it: a complex pole always (its partner
// follows it), a real pole when the next pole is real too.
bool walk_pairs(const std::vector<Complex>& P, std::size_t j) {
    return !is_real_pole(P[j]) || (j + 1 < P.size() && is_real_pole(P[j + 1]));
}

// The sections of ordered poles P and zeros Z: pairs of poles as walk_pairs says, every other pole a
// first-order section; zeros go with the poles at the same indices.
Result<std::vector<Biquad>> walk_sections(const std::vector<Complex>& P, const std::vector<Complex>& Z) {
    std::vector<Biquad> sections;
    std::size_t j = 0;
    while (j < P.size()) {
        const bool pair = walk_pairs(P, j);
        if (pair && j + 1 == P.size()) return unpaired_pole();
        Result<Biquad> section = pair ? biquad_of(Z[j], Z[j + 1], P[j], P[j + 1]) : first_order_of(Z[j], P[j]);
        if (!section) return Unexpected(section.error());
        sections.push_back(*section);
        j += pair ? 2 : 1;
    }
    return sections;
}

// Whether walk_sections would give a first-order section a complex zero. That happens in odd-order
// band-stops whose band is wide enough for the real prototype pole to become two real poles with
// complex poles sorted between them; dropping the imaginary part then ruins the response.
bool walk_splits_complex_zero(const std::vector<Complex>& P, const std::vector<Complex>& Z) {
    std::size_t j = 0;
    while (j < P.size()) {
        if (walk_pairs(P, j)) {
            j += 2;
            continue;
        }
        if (std::abs(Z[j].imag()) >= 1e-9) return true;
        j += 1;
    }
    return false;
}

// The walk for the case above: real poles are joined with the next unused real pole wherever it
// stands, and every section takes the next pair of zeros (conjugates, as pair_conjugates orders
// them), so that all coefficients are real and the cascade keeps every pole and zero.
Result<std::vector<Biquad>> walk_sections_joining_real_poles(const std::vector<Complex>& P,
                                                             const std::vector<Complex>& Z) {
    std::vector<Biquad> sections;
    std::vector<bool> used(P.size(), false);
    std::size_t next_zero = 0;
    for (std::size_t j = 0; j < P.size(); ++j) {
        if (used[j]) continue;
        used[j] = true;
        std::size_t partner = j + 1;
        if (is_real_pole(P[j])) {
            while (partner < P.size() && (used[partner] || !is_real_pole(P[partner]))) ++partner;
            if (partner == P.size()) {
                Result<Biquad> section = first_order_of(Z[next_zero], P[j]);
                if (!section) return Unexpected(section.error());
                sections.push_back(*section);
                next_zero += 1;
                continue;
            }
        } else if (partner == P.size() || used[partner]) {
            return unpaired_pole();
        }
        used[partner] = true;
        Result<Biquad> section = biquad_of(Z[next_zero], Z[next_zero + 1], P[j], P[partner]);
        if (!section) return Unexpected(section.error());
        sections.push_back(*section);
        next_zero += 2;
    }
    return sections;
}

}  // namespace

std::string_view filter_type_name(FilterType type) {
    switch (type) {
    case FilterType::LowPass: return "LowPass";
    case FilterType::HighPass: return "HighPass";
    case FilterType::BandPass: return "BandPass";
    case FilterType::BandStop: return "BandStop";
    }
    return "LowPass";
}

std::optional<FilterType> parse_filter_type(std::string_view text) {
    // ASCII lower-casing decides exactly as full Unicode lower-casing would here: the only non-ASCII
    // character whose lower case is ASCII is the Kelvin sign (to "k"), which no type name contains.
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "lowpass") return FilterType::LowPass;
    if (lower == "highpass") return FilterType::HighPass;
    if (lower == "bandpass") return FilterType::BandPass;
    if (lower == "bandstop") return FilterType::BandStop;
    return std::nullopt;
}

Result<Biquad> biquad_from_coeffs(double b0, double b1, double b2, double a0, double a1, double a2) {
    for (double v : {b0, b1, b2, a0, a1, a2}) {
        if (!std::isfinite(v)) return non_finite_coefficients();
    }
    if (std::abs(a0) <= 1e-15) return invalid_parameter("Biquad denominator a0 is too close to zero");
    const double k = 1.0 / a0;
    Biquad s;
    s.b0 = b0 * k;
    s.b1 = b1 * k;
    s.b2 = b2 * k;
    s.a1 = a1 * k;
    s.a2 = a2 * k;
    return s;
}

std::vector<Complex> pair_conjugates(std::span<const Complex> roots) {
    // Insertion sort: stable, and well defined even when not-a-number parts make the order partial.
    std::vector<Complex> sorted(roots.begin(), roots.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const Complex value = sorted[i];
        std::size_t j = i;
        for (; j > 0 && sorts_before(value, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
        sorted[j] = value;
    }
    std::vector<Complex> out;
    out.reserve(sorted.size());
    std::vector<bool> used(sorted.size(), false);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (used[i]) continue;
        used[i] = true;
        const Complex r = sorted[i];
        out.push_back(r);
        if (std::abs(r.imag()) <= 1e-9) continue;
        std::optional<std::size_t> best;
        double best_distance = 0.0;
        for (std::size_t c = i + 1; c < sorted.size(); ++c) {
            if (used[c]) continue;
            const double dr = sorted[c].real() - r.real();
            const double di = sorted[c].imag() + r.imag();
            const double distance = dr * dr + di * di;
            if (best && distance >= best_distance) continue;  // the first of equal distances wins
            best = c;
            best_distance = distance;
        }
        if (best) {
            used[*best] = true;
            out.push_back(sorted[*best]);
        }
    }
    return out;
}

Result<SosFilter> design_filter(const FilterSpec& spec) {
    const std::string_view name = filter_type_name(spec.ftype);
    if (is_band(spec.ftype) && !(spec.cutoff_low && spec.cutoff_high)) {
        return invalid_parameter(cat(name, " filter requires both cutoff_low and cutoff_high"));
    }
    if (!is_band(spec.ftype) && spec.cutoff_high) {
        return invalid_parameter(cat(name, " filter does not accept cutoff_high; use cutoff() or cutoff_low() only"));
    }
    return design_butter(spec);
}

Result<SosFilter> design_butter(const FilterSpec& spec) {
    const std::uint64_t n = spec.order;
    if (n == 0) return invalid_parameter("Order must be > 0");
    if (n > kMaxFilterOrder) return invalid_parameter(cat("Order ", n, " must be <= ", kMaxFilterOrder));
    const double fs = spec.fs;
    if (!(fs > 0.0) || !std::isfinite(fs)) return fail(CoreError::InvalidSamplingRate{fs});
    const double nyq = 0.5 * fs;
    const auto& low = spec.cutoff_low;
    const auto& high = spec.cutoff_high;
    if (low && !(0.0 < *low && *low < nyq))
        return invalid_parameter(cat("cutoff_low ", *low, " must be in (0, ", nyq, ")"));
    if (high && !(0.0 < *high && *high < nyq)) {
        return invalid_parameter(cat("cutoff_high ", *high, " must be in (0, ", nyq, ")"));
    }
    if (low && high && *low >= *high) {
        return invalid_parameter(cat("cutoff_low ", *low, " must be < cutoff_high ", *high));
    }
    const std::string_view name = filter_type_name(spec.ftype);
    if (is_band(spec.ftype) && !(low && high)) {
        return invalid_parameter(cat(name, " filter requires both cutoff_low and cutoff_high"));
    }
    if (!low) return invalid_parameter(cat(name, " filter requires cutoff_low"));

    // Analog prototype: n poles on the left half of the unit circle.
    std::vector<Complex> prototype;
    prototype.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double t = kPi * static_cast<double>(2 * k + n + 1) / static_cast<double>(2 * n);
        prototype.emplace_back(std::cos(t), std::sin(t));
    }

    // Analog poles and zeros at the pre-warped cutoffs.
    std::vector<Complex> poles, zeros;
    double w_lo = 0.0, w_hi = 0.0;
    switch (spec.ftype) {
    case FilterType::LowPass: {
        const double w = std::tan(kPi * *low / fs);
        for (Complex p : prototype) poles.push_back(w * p);
        break;
    }
    case FilterType::HighPass: {
        const double w = std::tan(kPi * *low / fs);
        for (Complex p : prototype) {
            poles.push_back(w / p);
            zeros.emplace_back(0.0, 0.0);
        }
        break;
    }
    case FilterType::BandPass:
    case FilterType::BandStop: {
        w_lo = std::tan(kPi * *low / fs);
        w_hi = std::tan(kPi * *high / fs);
        const double bw = w_hi - w_lo;
        const double W = w_lo * w_hi;
        const bool stop = spec.ftype == FilterType::BandStop;
        for (Complex p : prototype) {
            const Complex q = stop ? bw / p : bw * p;
            const Complex r = std::sqrt(q * q - 4.0 * W);
            poles.push_back((q + r) / 2.0);
            poles.push_back((q - r) / 2.0);
            if (stop) {
                zeros.emplace_back(0.0, std::sqrt(W));
                zeros.emplace_back(0.0, -std::sqrt(W));
            } else {
                zeros.emplace_back(0.0, 0.0);
            }
        }
        break;
    }
    }

    // Bilinear transform; zeros at -1 make up the count.
    auto bilinear = [](Complex s) { return (1.0 + s) / (1.0 - s); };
    for (Complex& p : poles) p = bilinear(p);
    for (Complex& z : zeros) z = bilinear(z);
    while (zeros.size() < poles.size()) zeros.emplace_back(-1.0, 0.0);
    const std::vector<Complex> P = pair_conjugates(poles);
    const std::vector<Complex> Z = pair_conjugates(zeros);

    Result<std::vector<Biquad>> walked =
        walk_splits_complex_zero(P, Z) ? walk_sections_joining_real_poles(P, Z) : walk_sections(P, Z);
    if (!walked) return Unexpected(walked.error());
    std::vector<Biquad> sections = std::move(*walked);

    // Unit gain at the reference frequency, carried by the first section.
    double omega0 = 0.0;
    if (spec.ftype == FilterType::HighPass) omega0 = kPi;
    if (spec.ftype == FilterType::BandPass) omega0 = 2.0 * std::atan(std::sqrt(w_lo * w_hi));
    const Complex z0(std::cos(omega0), std::sin(omega0));
    const Complex z0_squared = z0 * z0;
    Complex response;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Biquad& s = sections[i];
        const Complex ratio = (s.b0 * z0_squared + s.b1 * z0 + s.b2) / (z0_squared + s.a1 * z0 + s.a2);
        response = i == 0 ? ratio : response * ratio;
    }
    const double g = 1.0 / std::hypot(response.real(), response.imag());
    // g = 0 means the response overflowed: the scaled filter would silence every input.
    if (!std::isfinite(g) || g == 0.0) {
        return invalid_parameter(
            cat("design_butter: bilinear transform produced non-finite gain (cutoffs likely "
                "too close to 0 or Nyquist for order ",
                n, ")"));
    }
    sections[0].b0 *= g;
    sections[0].b1 *= g;
    sections[0].b2 *= g;

    SosFilter filter;
    filter.sections = std::move(sections);
    filter.ftype = spec.ftype;
    return filter;
}

}  // namespace tessal
