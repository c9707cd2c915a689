#pragma once
// The one scan for NaN and infinite samples that operations refusing them make before any work.

#include <cstddef>
#include <span>

namespace tessal {

// Whether no value is NaN or infinite.
bool all_finite(std::span<const double> values);

// The same over the n_rows rows of row-major samples, rows spread over the worker pool from its
// threshold up (n_rows divides the length).
bool rows_all_finite(std::span<const double> samples, std::size_t n_rows);

}  // namespace tessal
