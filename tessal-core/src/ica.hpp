#pragma once
// Independent component analysis for artifact removal: a principal-component reduction of the
// scaled, centred channels, extended Infomax on the whitened scores, and the rebuild of a signal
// without the components a caller chose to exclude.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "buffer.hpp"
#include "error.hpp"
#include "ordered_product.hpp"

namespace tessal {

// Fewer channels than this and a fit is skipped: the model then passes signals through unchanged.
inline constexpr std::size_t kIcaMinChannels = 30;

// A fitted (or skipped) model; built once by ica_fit and never changed afterwards, so any number of
// threads may use one model at the same time.
struct IcaModel {
    std::vector<double> channel_means;  // of the scaled fit data, one per channel (0.0 when skipped)
    dense::RowMatrix pca_components;    // k x n_channels, k = min(n_samples, n_channels) of the fit data
    dense::RowMatrix unmixing;          // n_components x n_components, in PCA-score space, rows in component order
    dense::RowMatrix mixing;            // n_components x n_components, columns in component order
    std::uint64_t n_channels = 0;
    std::uint64_t n_components = 0;  // 0 when skipped
    double scale = 1.0;              // population standard deviation of all fit values
    bool skipped = false;            // fewer than kIcaMinChannels channels
};

// Each operation takes the samples (row-major, n_channels rows) as a buffer of its own and works in it.
Result<IcaModel> ica_fit(Buffer data, std::size_t n_channels, std::uint64_t seed, std::uint64_t max_iter);
// The component time courses of x: n_components rows of the input's sample count, in component order.
Result<Buffer> ica_sources(const IcaModel& model, Buffer data, std::size_t rows);
// x rebuilt without the listed components: rows x n_samples. Entries of `exclude` that name no
// component are ignored, repeated entries count once.
Result<Buffer> ica_apply(const IcaModel& model, Buffer data, std::size_t rows, std::span<const std::uint64_t> exclude);

}  // namespace tessal
