#include "stats.hpp"

#include <algorithm>
#include <cmath>

#include "../poly.hpp"
#include "../pool.hpp"
#include "../sample_matrix.hpp"
#include "../text.hpp"

namespace tessal::dsp {

using pool::Spread;

double row_mean(std::span<const double> row) {
    double sum = -0.0;  // keeps the sign of a row of negative zeros
    for (double v : row) sum += v;
    return sum / static_cast<double>(row.size());
}

double row_std_dev(std::span<const double> row) {
    const std::size_t n = row.size();
    if (n < 2) return std::nan("");
    const double mean = row_mean(row);
    double squares = -0.0;
    for (double v : row) {
        const double d = v - mean;
        squares += d * d;
    }
    return std::sqrt(squares / static_cast<double>(n - 1));
}

namespace {

void copy_row(std::span<const double> in, std::span<double> out) {
    if (in.data() != out.data()) std::copy(in.begin(), in.end(), out.begin());
}

}  // namespace

void demean_row(std::span<const double> in, std::span<double> out) {
    const double mean = row_mean(in);
    if (!std::isfinite(mean)) return copy_row(in, out);
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] - mean;
}

void detrend_row(std::span<const double> row, std::span<double> out) {
    const std::size_t n = row.size();
    if (n < 2) return copy_row(row, out);
    // Centred grid t_i = i*c - 1 from -1 to 1; it sums to zero, so the intercept is the row mean.
    const double c = 2.0 / static_cast<double>(n - 1);
    double sum = 0.0;
    double weighted = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * c + -1.0;
        sum += row[i];
        weighted += t * row[i];
    }
    const double nd = static_cast<double>(n);
    const double t_squares = (nd + 1.0) * nd / ((nd - 1.0) * 3.0);
    const double slope = weighted / t_squares;
    const double intercept = sum / nd;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * c + -1.0;
        out[i] = row[i] - (t * slope + intercept);
    }
}

namespace {

template <class RowValue>
Result<std::vector<double>> per_row_values(std::span<const double> samples, std::size_t n_channels, RowValue value) {
    auto n_samples = samples_per_channel(samples.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    std::vector<double> out(n_channels);
    auto done = pool::for_each_row(n_channels, Spread::FromThreshold, [&](std::size_t r) {
        out[r] = value(row_of(samples, *n_samples, r));
    });
    if (!done) return Unexpected(done.error());
    return out;
}

template <class RowOp>
Result<void> per_row(std::span<const double> in, std::span<double> out, std::size_t n_channels, RowOp op) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    return pool::for_each_row(n_channels, Spread::FromThreshold, [&](std::size_t r) {
        op(row_of(in, *n_samples, r), row_of(out, *n_samples, r));
    });
}

// Subtracts reference[j] from sample j of every row.
Result<void> subtract_from_rows(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                                std::size_t n_samples, std::span<const double> reference) {
    return pool::for_each_row(n_channels, Spread::FromThreshold, [&](std::size_t r) {
        auto from = row_of(in, n_samples, r);
        auto to = row_of(out, n_samples, r);
        for (std::size_t j = 0; j < n_samples; ++j) to[j] = from[j] - reference[j];
    });
}

}  // namespace

Result<std::vector<double>> channel_means(std::span<const double> samples, std::size_t n_channels) {
    return per_row_values(samples, n_channels, row_mean);
}

Result<std::vector<double>> channel_std_devs(std::span<const double> samples, std::size_t n_channels) {
    return per_row_values(samples, n_channels, row_std_dev);
}

Result<void> demean(std::span<const double> in, std::span<double> out, std::size_t n_channels) {
    return per_row(in, out, n_channels, demean_row);
}

Result<void> detrend(std::span<const double> in, std::span<double> out, std::size_t n_channels) {
    return per_row(in, out, n_channels, detrend_row);
}

Result<void> common_average_reference(std::span<const double> in, std::span<double> out, std::size_t n_channels) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (n_channels <= 1) {
        copy_row(in, out);
        return {};
    }
    // The channel sums always run on the calling thread, channel after channel.
    std::vector<double> average(*n_samples, 0.0);
    for (std::size_t c = 0; c < n_channels; ++c) {
        auto row = row_of(in, *n_samples, c);
        for (std::size_t j = 0; j < *n_samples; ++j) average[j] = row[j] + average[j];
    }
    const double reciprocal = 1.0 / static_cast<double>(n_channels);
    for (double& a : average) a *= reciprocal;
    return subtract_from_rows(in, out, n_channels, *n_samples, average);
}

Result<void> rereference_to_channel(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                                    std::uint64_t ref_index) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (ref_index >= n_channels) {
        return invalid_parameter(
            cat("reference channel index ", ref_index, " is out of range for ", n_channels, " channels"));
    }
    // A copy, since working in place changes the reference row with the others.
    auto ref_row = row_of(in, *n_samples, static_cast<std::size_t>(ref_index));
    const std::vector<double> reference(ref_row.begin(), ref_row.end());
    return subtract_from_rows(in, out, n_channels, *n_samples, reference);
}

void poly_detrend_row(std::span<double> row, std::span<const std::uint64_t> orders, std::uint64_t window,
                      PolyDetrendScratch& scratch) {
    if (row.empty() || orders.empty() || window == 0) return;
    for (std::size_t start = 0; start < row.size();) {
        const auto b = static_cast<std::size_t>(std::min<std::uint64_t>(window, row.size() - start));
        const std::span<double> block = row.subspan(start, b);
        start += b;
        const double length = static_cast<double>(b);
        double sum = 0.0;
        for (double v : block) sum += v;
        const double mean = sum / length;
        double squares = 0.0;
        for (double v : block) {
            const double d = v - mean;
            squares += d * d;
        }
        // A NaN variance is not small: such a window goes on, and becomes all NaN.
        if (squares / length < 1e-12) continue;
        for (double& v : block) v -= mean;
        if (b < 2) continue;
        scratch.grid.resize(b);
        const double r = 1.0 / static_cast<double>(b - 1);
        for (std::size_t l = 0; l < b; ++l) scratch.grid[l] = static_cast<double>(l + l) * r - 1.0;
        for (std::uint64_t degree : orders) {
            if (!(b > degree)) continue;
            auto coeffs = fit_polynomial(scratch.grid, block, degree);
            if (!coeffs) continue;
            eval_polynomial(*coeffs, scratch.grid, scratch.fitted);
            for (std::size_t j = 0; j < b; ++j) block[j] -= scratch.fitted[j];
        }
    }
}

Result<void> poly_detrend(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                          std::span<const std::uint64_t> orders, std::uint64_t window) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    return pool::for_each_row_with(
        n_channels, Spread::FromThreshold, [] { return PolyDetrendScratch{}; },
        [&](PolyDetrendScratch& scratch, std::size_t r) {
            const auto row = row_of(out, *n_samples, r);
            copy_row(row_of(in, *n_samples, r), row);
            poly_detrend_row(row, orders, window, scratch);
        });
}

double trapz(std::span<const double> y, std::span<const double> x) {
    if (y.size() < 2 || y.size() != x.size()) return 0.0;
    double area = 0.0;
    for (std::size_t i = 0; i + 1 < y.size(); ++i) area += ((y[i] + y[i + 1]) * 0.5) * (x[i + 1] - x[i]);
    return area;
}

}  // namespace tessal::dsp
