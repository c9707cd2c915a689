#pragma once
// The exponential moving filters of several rows advanced together, one vector lane per row; every
// row gets exactly the operations, in the same order, of its one-row form (ema_row, ewmd_row,
// ewms_row), so its bits do not depend on the rows around it or on the path.

#include <cstddef>
#include <vector>

#include "../pool.hpp"

namespace tessal::dsp {

enum class MovingFilter { Ema, Ewmd, Ewms };

// The blocks of rows that moving_rows handles best on the active path.
pool::Blocks moving_blocks();

// n_rows row-major rows of n samples from `in` into `out` (the same memory or disjoint); alpha has
// been checked. `stage` is work memory that a task keeps for all its rows; `streaming` (for large
// outputs apart from the input) writes around the caches.
void moving_rows(MovingFilter filter, const double* in, double* out, std::size_t n, std::size_t n_rows, double alpha,
                 std::vector<double>& stage, bool streaming = false);

}  // namespace tessal::dsp
