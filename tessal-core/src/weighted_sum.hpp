#pragma once
// The weighted sum of sample rows behind the spline estimates (interpolated channels and RANSAC
// predictions).

#include <cstddef>
#include <span>

namespace tessal {

// out[t] = the sum over j of weights[j] * rows[j][offset + t] for t < length, starting from 0 and
// adding the terms in the order of j, one rounding per product and per addition. `out` shares no
// memory with the rows.
void weighted_row_sum(std::span<const double> weights, std::span<const double* const> rows, std::size_t offset,
                      std::size_t length, double* out);

}  // namespace tessal
