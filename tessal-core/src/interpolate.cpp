#include "interpolate.hpp"

#include <algorithm>
#include <cmath>

#include "linalg.hpp"
#include "text.hpp"
#include "weighted_sum.hpp"

namespace tessal {

namespace {

// Names in byte order. Some names share coordinates: T3 and T7, T4 and T8, T5 and P7, T6 and P8.
constexpr NamedPosition kStandard1020[] = {
    {"A1", {-0.0860761, -0.0249897, -0.067986}},
    {"A2", {0.08579389999999999, -0.025009299999999998, -0.06803100000000001}},
    {"AF1", {-0.018471699999999997, 0.0799041, 0.032752}},
    {"AF10", {0.0504352, 0.0638698, -0.048005000000000006}},
    {"AF2", {0.0198203, 0.08030190000000001, 0.032764}},
    {"AF3", {-0.0337007, 0.0768371, 0.021227}},
    {"AF4", {0.0357123, 0.0777259, 0.021956}},
    {"AF5", {-0.045430700000000004, 0.0728622, 0.005978}},
    {"AF6", {0.0465843, 0.0738078, 0.006033999999999999}},
    {"AF7", {-0.0548397, 0.0685722, -0.01059}},
    {"AF8", {0.055743299999999996, 0.0696568, -0.010755}},
    {"AF9", {-0.048970799999999995, 0.0640872, -0.047683}},
    {"AFz", {0.0002313, 0.080771, 0.035417000000000004}},
    {"C1", {-0.036158, -0.0099839, 0.089752}},
    {"C2", {0.037672, -0.0096241, 0.088412}},
    {"C3", {-0.06535809999999999, -0.0116317, 0.064358}},
    {"C4", {0.06711790000000001, -0.0109003, 0.06358}},
    {"C5", {-0.08028010000000001, -0.0137597, 0.02916}},
    {"C6", {0.0834559, -0.0127763, 0.029207999999999998}},
    {"CP1", {-0.0355131, -0.0472919, 0.091315}},
    {"CP2", {0.0383838, -0.0470731, 0.090695}},
    {"CP3", {-0.0635562, -0.0470088, 0.065624}},
    {"CP4", {0.0666118, -0.0466372, 0.06558}},
    {"CP5", {-0.0795922, -0.0465507, 0.030949}},
    {"CP6", {0.0833218, -0.046101300000000005, 0.031206}},
    {"CPz", {0.0003858, -0.047318, 0.099432}},
    {"Cz", {0.0004009, -0.009167, 0.100244}},
    {"F1", {-0.0274958, 0.0569311, 0.060342}},
    {"F10", {0.07211409999999999, 0.0420667, -0.050452}},
    {"F2", {0.029514199999999997, 0.0576019, 0.059539999999999996}},
    {"F3", {-0.0502438, 0.0531112, 0.042192}},
    {"F4", {0.0518362, 0.0543048, 0.040814}},
    {"F5", {-0.0644658, 0.048035299999999996, 0.016921}},
    {"F6", {0.0679142, 0.049829700000000005, 0.016367}},
    {"F7", {-0.0702629, 0.0424743, -0.01142}},
    {"F8", {0.0730431, 0.0444217, -0.012}},
    {"F9", {-0.0701019, 0.041652299999999996, -0.049951999999999996}},
    {"FC1", {-0.0340619, 0.0260111, 0.07998699999999999}},
    {"FC2", {0.034784100000000005, 0.0264379, 0.078808}},
    {"FC3", {-0.060181899999999997, 0.0227162, 0.055543999999999996}},
    {"FC4", {0.062293100000000004, 0.0237228, 0.055630000000000006}},
    {"FC5", {-0.0772149, 0.0186433, 0.024460000000000003}},
    {"FC6", {0.0795341, 0.0199357, 0.024437999999999998}},
    {"FCz", {0.0003761, 0.02739, 0.08866800000000001}},
    {"FT10", {0.0841131, 0.0143647, -0.050538}},
    {"FT7", {-0.080775, 0.0141203, -0.011134999999999999}},
    {"FT8", {0.0818151, 0.0154167, -0.01133}},
    {"FT9", {-0.08407590000000001, 0.0145673, -0.050429}},
    {"Fp1", {-0.0294367, 0.08391710000000001, -0.0069900000000000006}},
    {"Fp2", {0.029872299999999997, 0.0848959, -0.00708}},
    {"Fpz", {0.00011229999999999999, 0.088247, -0.0017130000000000001}},
    {"Fz", {0.0003122, 0.058512, 0.06646200000000001}},
    {"Iz", {4.499999999999999e-06, -0.118565, -0.023077999999999998}},
    {"M1", {-0.0860761, -0.0449897, -0.067986}},
    {"M2", {0.08579389999999999, -0.0450093, -0.06803100000000001}},
    {"O1", {-0.0294134, -0.112449, 0.008839}},
    {"O10", {0.0297416, -0.11426, -0.029256}},
    {"O2", {0.0298426, -0.112156, 0.0088}},
    {"O9", {-0.029818400000000002, -0.11456999999999999, -0.029216000000000002}},
    {"Oz", {0.0001076, -0.114892, 0.014657}},
    {"P1", {-0.0286203, -0.0805249, 0.075436}},
    {"P10", {0.0738947, -0.07439029999999999, -0.04122}},
    {"P2", {0.0319197, -0.08048709999999999, 0.07671599999999999}},
    {"P3", {-0.0530073, -0.0787878, 0.05594}},
    {"P4", {0.0556667, -0.0785602, 0.056561}},
    {"P5", {-0.06727230000000001, -0.0762907, 0.028382}},
    {"P6", {0.0678877, -0.07590430000000001, 0.028091}},
    {"P7", {-0.0724343, -0.0734527, -0.002487}},
    {"P8", {0.0730557, -0.07306829999999999, -0.00254}},
    {"P9", {-0.0730093, -0.07376569999999999, -0.040998}},
    {"PO1", {-0.0189724, -0.101768, 0.046536}},
    {"PO10", {0.0549876, -0.0980911, -0.035540999999999996}},
    {"PO2", {0.019877600000000002, -0.10179300000000001, 0.046393000000000004}},
    {"PO3", {-0.0365114, -0.10085290000000001, 0.037167}},
    {"PO4", {0.0367816, -0.10084910000000001, 0.036397}},
    {"PO5", {-0.0484244, -0.0993408, 0.021599}},
    {"PO6", {0.0498196, -0.0994461, 0.021727}},
    {"PO7", {-0.054840400000000004, -0.0975279, 0.0027919999999999998}},
    {"PO8", {0.055666600000000004, -0.0976251, 0.00273}},
    {"PO9", {-0.054910400000000005, -0.0980448, -0.035465}},
    {"POz", {0.0002156, -0.10217799999999999, 0.050608}},
    {"Pz", {0.0003247, -0.08111499999999999, 0.082615}},
    {"T10", {0.0855599, -0.0163613, -0.048271}},
    {"T3", {-0.0841611, -0.0160187, -0.009346}},
    {"T4", {0.0850799, -0.0150203, -0.00949}},
    {"T5", {-0.0724343, -0.0734527, -0.002487}},
    {"T6", {0.0730557, -0.07306829999999999, -0.00254}},
    {"T7", {-0.0841611, -0.0160187, -0.009346}},
    {"T8", {0.0850799, -0.0150203, -0.00949}},
    {"T9", {-0.0858941, -0.0158287, -0.048283}},
    {"TP10", {0.0861618, -0.0470353, -0.045869}},
    {"TP7", {-0.08483020000000001, -0.046021700000000006, -0.007056}},
    {"TP8", {0.0855488, -0.0455453, -0.00713}},
    {"TP9", {-0.0856192, -0.0465147, -0.045707}},
};

constexpr std::size_t kLegendreTerms = 50;
constexpr double kFourPi = 12.566370614359172;
constexpr double kRidge = 1e-5;
constexpr double kPinvTolerance = 1e-15;
// Samples per block of the interpolation product: one block of all good rows stays in cache while
// every bad row is summed from it.
constexpr std::size_t kProductBlock = 128;

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
    }
    return true;
}

// The direction from the origin; a position at the origin (or one whose squared length is NaN)
// stays as it is.
Position project(const Position& p) {
    const double q = (p[0] * p[0] + p[1] * p[1]) + p[2] * p[2];
    if (!(q > 0.0)) return p;
    const double length = std::sqrt(q);
    return {p[0] / length, p[1] / length, p[2] / length};
}

std::vector<Position> projected(std::span<const Position> positions) {
    std::vector<Position> out;
    out.reserve(positions.size());
    for (const Position& p : positions) out.push_back(project(p));
    return out;
}

// Not clipped to [-1, 1]: the kernel takes the rounding as it comes.
double cosine(const Position& a, const Position& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// (2n + 1) / (n^4 (n + 1)^4 4 pi) for n = 1 .. 50; the integer products are exact in float64.
struct KernelCoefficients {
    std::array<double, kLegendreTerms> c{};
    KernelCoefficients() {
        for (std::size_t i = 0; i < kLegendreTerms; ++i) {
            const double n = static_cast<double>(i + 1);
            const double n2 = n * n;
            const double m2 = (n + 1.0) * (n + 1.0);
            c[i] = (2.0 * n + 1.0) / (((n2 * n2) * (m2 * m2)) * kFourPi);
        }
    }
};

// The spline kernel: the Legendre series summed from n = 1 upwards, polynomials by the three-term
// recurrence.
double kernel(double u, const KernelCoefficients& k) {
    double sum = 0.0;
    double previous = 1.0;  // P_0
    double current = u;     // P_1
    for (std::size_t i = 0; i < kLegendreTerms; ++i) {
        sum = sum + k.c[i] * current;
        if (i + 1 == kLegendreTerms) break;
        const double n = static_cast<double>(i + 1);
        const double next = ((2.0 * n + 1.0) * u * current - n * previous) / (n + 1.0);
        previous = current;
        current = next;
    }
    return sum;
}

bool finite(const Position& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

std::span<const NamedPosition> standard_1020_table() { return kStandard1020; }

std::optional<Position> standard_1020_position(std::string_view name) {
    for (const NamedPosition& entry : kStandard1020) {
        if (same_name(entry.name, name)) return entry.position;
    }
    return std::nullopt;
}

Result<RowMajorMatrix> spherical_spline_matrix(std::span<const Position> sources, std::span<const Position> targets) {
    if (sources.empty() || targets.empty()) {
        return invalid_parameter("interpolation needs at least one source and one target position");
    }
    const std::vector<Position> s = projected(sources);
    const std::vector<Position> t = projected(targets);
    static const KernelCoefficients coefficients;
    const auto k = static_cast<Eigen::Index>(s.size());
    const auto m = static_cast<Eigen::Index>(t.size());

    // The spline system: the kernel between sources with a ridge on the diagonal, bordered by the
    // constant term, which makes every row of the result sum to one.
    Eigen::MatrixXd system(k + 1, k + 1);
    for (Eigen::Index i = 0; i < k; ++i) {
        for (Eigen::Index j = 0; j < k; ++j) system(i, j) = kernel(cosine(s[i], s[j]), coefficients);
        system(i, i) += kRidge;
        system(i, k) = 1.0;
        system(k, i) = 1.0;
    }
    system(k, k) = 0.0;
    auto inverse = linalg::pseudo_inverse(system, kPinvTolerance);
    if (!inverse) return invalid_parameter(cat("interpolation pinv failed: ", inverse.error()));
    // A target that is not finite would only give rows of NaN.
    for (const Position& p : t) {
        if (!finite(p)) return invalid_parameter("interpolation pinv failed: target positions are NaN or infinite");
    }

    RowMajorMatrix h(m, k);
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index j = 0; j < k; ++j) h(i, j) = kernel(cosine(t[i], s[j]), coefficients);
    }
    // [H | 1] times the first k columns of the inverse, summed in index order by hand: a library
    // product picks its kernel by the matrix sizes, and a target's weights must not depend on how
    // many other targets there are.
    const Eigen::MatrixXd& p = *inverse;
    RowMajorMatrix w(m, k);
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index j = 0; j < k; ++j) {
            double sum = 0.0;
            for (Eigen::Index l = 0; l < k; ++l) sum = sum + h(i, l) * p(l, j);
            w(i, j) = sum + p(k, j);
        }
    }
    return w;
}

std::vector<Position> gather_positions(std::span<const Position> positions, std::span<const std::size_t> index) {
    std::vector<Position> out;
    out.reserve(index.size());
    for (std::size_t i : index) out.push_back(positions[i]);
    return out;
}

Result<void> interpolate_bad_channels(std::span<double> samples, std::size_t n_channels,
                                      std::span<const Position> positions, std::span<const std::size_t> bad) {
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    const bool positions_match = positions.size() == n_channels;
    auto positions_mismatch = [&] {
        return invalid_parameter(cat("positions length ", positions.size(), " does not match n_channels ", n_channels));
    };
    if (samples.empty()) {
        if (positions_match) return {};
        return positions_mismatch();
    }
    if (samples.size() % n_channels != 0) return fail(CoreError::DimensionMismatch{samples.size(), n_channels});
    const std::size_t n_samples = samples.size() / n_channels;
    if (!positions_match) return positions_mismatch();
    if (bad.empty()) return {};
    std::vector<bool> is_bad(n_channels, false);
    for (std::size_t b : bad) {
        if (b >= n_channels) {
            return invalid_parameter(cat("bad channel index ", b, " out of range for ", n_channels, " channels"));
        }
        is_bad[b] = true;
    }
    std::vector<std::size_t> good;
    for (std::size_t c = 0; c < n_channels; ++c) {
        if (!is_bad[c]) good.push_back(c);
    }
    if (good.empty()) return invalid_parameter("cannot interpolate: no good channels remain");

    auto weights = spherical_spline_matrix(gather_positions(positions, good), gather_positions(positions, bad));
    if (!weights) return Unexpected(std::move(weights).error());
    // W times the good rows, read in place: they are never written, and the bad rows written are
    // never read. Each estimate is summed over the good channels in index order, so the order and
    // repeats of `bad` change no bit; a repeated index is computed once. Block by block, every good
    // row is read once from memory for all the bad rows.
    std::vector<std::size_t> first_of;  // for each distinct bad row, its first place in `bad`
    std::vector<bool> seen(n_channels, false);
    for (std::size_t l = 0; l < bad.size(); ++l) {
        if (!seen[bad[l]]) first_of.push_back(l);
        seen[bad[l]] = true;
    }
    std::vector<const double*> source_rows;
    source_rows.reserve(good.size());
    for (std::size_t c : good) source_rows.push_back(samples.data() + c * n_samples);
    for (std::size_t start = 0; start < n_samples; start += kProductBlock) {
        const std::size_t length = std::min(kProductBlock, n_samples - start);
        for (std::size_t l : first_of) {
            const std::span<const double> row_weights(weights->row(static_cast<Eigen::Index>(l)).data(), good.size());
            weighted_row_sum(row_weights, source_rows, start, length, samples.data() + bad[l] * n_samples + start);
        }
    }
    return {};
}

}  // namespace tessal
