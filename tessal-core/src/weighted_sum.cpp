#include "weighted_sum.hpp"

#include <algorithm>

namespace tessal {

void weighted_row_sum(std::span<const double> weights, std::span<const double* const> rows, std::size_t offset,
                      std::size_t length, double* out) {
    std::fill(out, out + length, 0.0);
    // Four rows per pass, added one after the other: the same bits as one row per pass, with a
    // quarter of the loads and stores of `out`.
    std::size_t j = 0;
    for (; j + 4 <= rows.size(); j += 4) {
        const double w0 = weights[j];
        const double w1 = weights[j + 1];
        const double w2 = weights[j + 2];
        const double w3 = weights[j + 3];
        const double* r0 = rows[j] + offset;
        const double* r1 = rows[j + 1] + offset;
        const double* r2 = rows[j + 2] + offset;
        const double* r3 = rows[j + 3] + offset;
        for (std::size_t t = 0; t < length; ++t) {
            out[t] = (((out[t] + w0 * r0[t]) + w1 * r1[t]) + w2 * r2[t]) + w3 * r3[t];
        }
    }
    for (; j < rows.size(); ++j) {
        const double w = weights[j];
        const double* r = rows[j] + offset;
        for (std::size_t t = 0; t < length; ++t) out[t] = out[t] + w * r[t];
    }
}

}  // namespace tessal
