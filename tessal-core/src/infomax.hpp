#pragma once
// Extended Infomax: the unmixing weights of independent component analysis by blockwise natural-
// gradient steps with a tanh nonlinearity whose sign per component follows a smoothed kurtosis
// estimate, learning-rate annealing and a restart when the weights blow up.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ordered_product.hpp"

namespace tessal {

// What one run of the iteration did, for tests and benchmarks.
struct InfomaxTrace {
    std::uint64_t steps = 0;  // completed steps, over all restarts
    std::uint64_t restarts = 0;
    bool gave_up = false;  // the learning rate fell to the give-up rate at a restart
    std::uint64_t kurtosis_estimates = 0;
    double kurtosis_seconds = 0.0;  // wall-clock time spent in the kurtosis estimates
};

// z holds n_samples rows of n_components whitened scores (row-major); the caller guarantees
// n_samples >= 2 and n_components >= 1. Returns R = W^T (n_components x n_components) for the final
// weights W, so that R * z gives the component values of a column z of scores. Deterministic: the
// sample order and the kurtosis subsample come from two SplitMix64 streams seeded with `seed` and
// `seed` XOR 0xabcd1234. Never fails; it returns the identity when it gives up after repeated
// blow-ups, and at once for a single component, whose learning rate 0.01 / ln(1) has no finite value.
dense::RowMatrix infomax_iterate(std::span<const double> z, std::size_t n_samples, std::size_t n_components,
                                 std::uint64_t max_iter, std::uint64_t seed, InfomaxTrace* trace = nullptr);

}  // namespace tessal
