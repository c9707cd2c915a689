#include "ica.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <Eigen/Dense>

#include "finite.hpp"
#include "infomax.hpp"
#include "linalg.hpp"
#include "nan_order.hpp"
#include "pool.hpp"
#include "text.hpp"

namespace tessal {

namespace {

using dense::RowMatrix;

// Components are kept until they explain more than this share of the variance.
constexpr double kExplainedShare = 0.999999;
constexpr double kPinvTolerance = 1e-12;

IcaModel skipped_model(std::size_t n_channels) {
    IcaModel model;
    model.channel_means.assign(n_channels, 0.0);
    model.pca_components =
        RowMatrix::Identity(static_cast<Eigen::Index>(n_channels), static_cast<Eigen::Index>(n_channels));
    model.unmixing = RowMatrix(0, 0);
    model.mixing = RowMatrix(0, 0);
    model.n_channels = n_channels;
    model.n_components = 0;
    model.scale = 1.0;
    model.skipped = true;
    return model;
}

// The population standard deviation of all values, 1.0 when it is zero (or not a number).
double overall_scale(std::span<const double> values) {
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / n;
    double squares = 0.0;
    for (double v : values) {
        const double d = v - mean;
        squares += d * d;
    }
    const double variance = squares / n;
    return variance > 0.0 ? std::sqrt(variance) : 1.0;
}

// Turns each row of x into x / scale - m, m being the row's mean of x / scale. Returns the means.
std::vector<double> centre_rows(std::span<double> data, std::size_t n_rows, double scale) {
    const std::size_t n = data.size() / n_rows;
    std::vector<double> means(n_rows);
    (void)pool::for_each_row(n_rows, pool::Spread::FromThreshold, [&](std::size_t r) {
        double* row = data.data() + r * n;
        double sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            row[t] = row[t] / scale;
            sum += row[t];
        }
        const double m = sum / static_cast<double>(n);
        for (std::size_t t = 0; t < n; ++t) row[t] = row[t] - m;
        means[r] = m;
    });
    return means;
}

// Turns each row of x into x / scale - m with the model's means.
void remove_means(std::span<double> data, std::size_t n_rows, double scale, const std::vector<double>& means) {
    const std::size_t n = data.size() / n_rows;
    (void)pool::for_each_row(n_rows, pool::Spread::FromThreshold, [&](std::size_t r) {
        double* row = data.data() + r * n;
        const double m = means[r];
        for (std::size_t t = 0; t < n; ++t) row[t] = row[t] / scale - m;
    });
}

struct ThinSvd {
    Eigen::MatrixXd u;      // n_s x k
    Eigen::VectorXd sigma;  // k, descending
    RowMatrix vt;           // k x n_ch
};

// D = U diag(sigma) V^T with k = min(rows, cols). A tall matrix is first reduced to its triangular
// factor R = Q^T D, whose small decomposition gives U = Q U_R: far less work than decomposing D itself.
Result<ThinSvd> thin_svd(const Eigen::Map<const Eigen::MatrixXd>& d) {
    ThinSvd out;
    if (d.rows() >= d.cols()) {
        const Eigen::Index n = d.cols();
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(d);
        const Eigen::MatrixXd r = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
        const Eigen::BDCSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
        if (svd.info() != Eigen::Success) return invalid_parameter("ICA: SVD failed (U)");
        out.u = Eigen::MatrixXd::Zero(d.rows(), n);
        out.u.topRows(n) = svd.matrixU();
        out.u.applyOnTheLeft(qr.householderQ());
        out.sigma = svd.singularValues();
        out.vt = svd.matrixV().transpose();
    } else {
        const Eigen::BDCSVD<Eigen::MatrixXd> svd(d, Eigen::ComputeThinU | Eigen::ComputeThinV);
        if (svd.info() != Eigen::Success) return invalid_parameter("ICA: SVD failed (U)");
        out.u = svd.matrixU();
        out.sigma = svd.singularValues();
        out.vt = svd.matrixV().transpose();
    }
    return out;
}

// Each column of U gets a positive entry of largest magnitude (the first such row; NaN never wins),
// with the matching row of V^T negated alongside.
void fix_signs(ThinSvd& svd) {
    for (Eigen::Index j = 0; j < svd.u.cols(); ++j) {
        Eigen::Index best_row = 0;
        double best = 0.0;
        for (Eigen::Index i = 0; i < svd.u.rows(); ++i) {
            const double a = std::abs(svd.u(i, j));
            if (a > best) {
                best = a;
                best_row = i;
            }
        }
        if (svd.u(best_row, j) < 0.0) {
            svd.u.col(j) = -svd.u.col(j);
            svd.vt.row(j) = -svd.vt.row(j);
        }
    }
}

std::vector<double> explained_variance(const Eigen::VectorXd& sigma, std::size_t n_samples) {
    std::vector<double> ev(static_cast<std::size_t>(sigma.size()));
    for (std::size_t j = 0; j < ev.size(); ++j) {
        const double s = sigma[static_cast<Eigen::Index>(j)];
        ev[j] = s * s / static_cast<double>(n_samples - 1);
    }
    return ev;
}

// The fewest leading components that explain more than kExplainedShare of the variance.
std::size_t component_count(const std::vector<double>& ev) {
    const std::size_t k = ev.size();
    double total = 0.0;
    for (double e : ev) total += e;
    if (total <= 0.0) return k;
    double share = 0.0;
    for (std::size_t m = 1; m <= k; ++m) {
        share += ev[m - 1] / total;
        if (share > kExplainedShare || std::isnan(share)) return m;
    }
    return k;
}

// The first n_c columns of U times sqrt(n_s - 1), samples as rows.
Buffer scaled_copy(const Eigen::MatrixXd& u, std::size_t n_c) {
    const auto n_s = static_cast<std::size_t>(u.rows());
    const double factor = std::sqrt(static_cast<double>(n_s - 1));
    Buffer z(n_s * n_c);
    for (std::size_t j = 0; j < n_c; ++j) {
        const double* column = u.data() + j * n_s;
        for (std::size_t t = 0; t < n_s; ++t) z[t * n_c + j] = column[t] * factor;
    }
    return z;
}

// key_j = (sum_i A[i][j]^2) * (sum_t S[j][t]^2) / (n_s * n_ch - 1), S = (Wu V^T[0..n_c)) D^T the
// sources of the fit data, whose rows are held as x (n_ch x n_s, D transposed).
std::vector<double> component_order_key(const RowMatrix& wu, const RowMatrix& a, const RowMatrix& vt,
                                        std::span<const double> x, std::size_t n_ch, std::size_t n_s) {
    const auto n_c = static_cast<std::size_t>(wu.rows());
    const RowMatrix g = dense::multiply(wu, vt.topRows(static_cast<Eigen::Index>(n_c)));
    Buffer s(n_c * n_s);
    dense::multiply_wide(g, x.data(), n_s, s.data());
    std::vector<double> power(n_c);
    (void)pool::for_each_row(n_c, pool::Spread::FromThreshold, [&](std::size_t j) {
        const double* row = s.data() + j * n_s;
        double sum = 0.0;
        for (std::size_t t = 0; t < n_s; ++t) sum += row[t] * row[t];
        power[j] = sum;
    });
    const double q = static_cast<double>(n_s) * static_cast<double>(n_ch) - 1.0;
    std::vector<double> key(n_c);
    for (std::size_t j = 0; j < n_c; ++j) {
        double weight = 0.0;
        for (std::size_t i = 0; i < n_c; ++i) {
            const double e = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            weight += e * e;
        }
        key[j] = weight * power[j] / q;
    }
    return key;
}

// Components by key, largest first; equal keys keep ascending index (and a NaN key goes last).
std::vector<std::size_t> component_order(const std::vector<double>& key) {
    std::vector<std::size_t> order(key.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return greater_nan_last(key[i], key[j]); });
    return order;
}

void reorder_components(IcaModel& model, const RowMatrix& wu, const RowMatrix& a,
                        const std::vector<std::size_t>& order) {
    const auto n_c = static_cast<Eigen::Index>(order.size());
    model.unmixing = RowMatrix(n_c, n_c);
    model.mixing = RowMatrix(n_c, n_c);
    for (Eigen::Index j = 0; j < n_c; ++j) {
        const auto from = static_cast<Eigen::Index>(order[static_cast<std::size_t>(j)]);
        model.unmixing.row(j) = wu.row(from);
        model.mixing.col(j) = a.col(from);
    }
}

// The identity of size n with its top-left block replaced by `block`.
RowMatrix embedded(const RowMatrix& block, Eigen::Index n) {
    RowMatrix out = RowMatrix::Identity(n, n);
    out.topLeftCorner(block.rows(), block.cols()) = block;
    return out;
}

}  // namespace

Result<IcaModel> ica_fit(Buffer data, std::size_t n_channels, std::uint64_t seed, std::uint64_t max_iter) {
    const std::size_t n_values = data.size();
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (n_values == 0 || n_values % n_channels != 0) return fail(CoreError::DimensionMismatch{n_values, n_channels});
    if (n_channels < kIcaMinChannels) return skipped_model(n_channels);
    const std::size_t n_s = n_values / n_channels;
    if (n_s < 2) return fail(CoreError::InsufficientData{n_s, 2});
    // A decomposition of NaN or infinite values has no order of singular values to speak of.
    if (!all_finite(data)) return invalid_parameter("ICA: input contains NaN or infinite values");

    IcaModel model;
    model.n_channels = n_channels;
    model.scale = overall_scale(data);
    // Squared deviations beyond the float64 range give an infinite scale, which would turn every
    // scaled value into 0 and every rebuilt value into NaN.
    if (!std::isfinite(model.scale)) {
        return invalid_parameter("ICA: input values are too large to scale (their variance overflows)");
    }
    model.channel_means = centre_rows(data, n_channels, model.scale);

    // Channel rows of x / s - m are the columns of D (samples as rows) in column-major order.
    const Eigen::Map<const Eigen::MatrixXd> d(data.data(), static_cast<Eigen::Index>(n_s),
                                              static_cast<Eigen::Index>(n_channels));
    auto decomposed = thin_svd(d);
    if (!decomposed) return Unexpected(std::move(decomposed).error());
    ThinSvd& svd = *decomposed;
    fix_signs(svd);

    const std::vector<double> ev = explained_variance(svd.sigma, n_s);
    const std::size_t n_c = component_count(ev);
    model.n_components = n_c;

    RowMatrix wu;
    {
        const Buffer z = scaled_copy(svd.u, n_c);
        svd.u.resize(0, 0);
        wu = infomax_iterate(z, n_s, n_c, max_iter, seed);
    }
    for (std::size_t j = 0; j < n_c; ++j) {
        const double dj = ev[j] == 0.0 ? 1.0 : std::sqrt(ev[j]);
        wu.col(static_cast<Eigen::Index>(j)) /= dj;
    }
    auto inverse = linalg::pseudo_inverse(Eigen::MatrixXd(wu), kPinvTolerance);
    if (!inverse) return invalid_parameter(cat("ICA pinv failed: ", inverse.error()));
    const RowMatrix a = *inverse;

    const std::vector<std::size_t> order = component_order(component_order_key(wu, a, svd.vt, data, n_channels, n_s));
    reorder_components(model, wu, a, order);
    model.pca_components = std::move(svd.vt);
    model.skipped = false;
    return model;
}

Result<Buffer> ica_sources(const IcaModel& model, Buffer data, std::size_t rows) {
    if (model.skipped) return invalid_parameter("ICA was not fitted");
    if (rows != model.n_channels || data.size() % rows != 0) {
        return fail(CoreError::DimensionMismatch{data.size(), rows});
    }
    const std::size_t n_s = data.size() / rows;
    const auto n_c = static_cast<Eigen::Index>(model.n_components);
    remove_means(data, rows, model.scale, model.channel_means);
    const RowMatrix g = dense::multiply(model.unmixing, model.pca_components.topRows(n_c));
    Buffer out(static_cast<std::size_t>(n_c) * n_s);
    dense::multiply_wide(g, data.data(), n_s, out.data());
    return out;
}

Result<Buffer> ica_apply(const IcaModel& model, Buffer data, std::size_t rows, std::span<const std::uint64_t> exclude) {
    if (model.skipped) return data;
    if (rows != model.n_channels || data.size() % rows != 0) {
        return fail(CoreError::DimensionMismatch{data.size(), rows});
    }
    const auto n_ch = static_cast<Eigen::Index>(model.n_channels);
    // The rebuild works in the full channel space; a fit on fewer samples than channels left fewer
    // principal directions than that. Only the rebuild needs them, so the input is checked first.
    if (model.pca_components.rows() < n_ch) {
        return invalid_parameter(cat("ICA model has ", model.pca_components.rows(), " principal components for ",
                                     model.n_channels,
                                     " channels (fitted on fewer samples than channels); "
                                     "apply needs one per channel"));
    }
    const std::size_t n_s = data.size() / rows;
    const std::size_t n_c = model.n_components;

    std::vector<bool> excluded(n_c, false);
    for (std::uint64_t e : exclude) {
        if (e < n_c) excluded[e] = true;
    }
    std::vector<Eigen::Index> keep;
    for (std::size_t j = 0; j < static_cast<std::size_t>(n_ch); ++j) {
        if (j >= n_c || !excluded[j]) keep.push_back(static_cast<Eigen::Index>(j));
    }

    const RowMatrix& p = model.pca_components;
    const RowMatrix t1 = dense::multiply(embedded(model.unmixing, n_ch), p);
    const RowMatrix t2 = dense::multiply(p.transpose(), embedded(model.mixing, n_ch));
    const auto n_keep = static_cast<Eigen::Index>(keep.size());
    RowMatrix t2_kept(n_ch, n_keep), t1_kept(n_keep, n_ch);
    for (Eigen::Index i = 0; i < n_keep; ++i) {
        t2_kept.col(i) = t2.col(keep[static_cast<std::size_t>(i)]);
        t1_kept.row(i) = t1.row(keep[static_cast<std::size_t>(i)]);
    }
    const RowMatrix t3 = dense::multiply(t2_kept, t1_kept);

    remove_means(data, rows, model.scale, model.channel_means);
    Buffer out(rows * n_s);
    dense::multiply_wide(t3, data.data(), n_s, out.data());
    (void)pool::for_each_row(rows, pool::Spread::FromThreshold, [&](std::size_t c) {
        double* row = out.data() + c * n_s;
        const double m = model.channel_means[c];
        for (std::size_t t = 0; t < n_s; ++t) row[t] = (row[t] + m) * model.scale;
    });
    return out;
}

}  // namespace tessal
