#pragma once
// Orders of float64 values that may be NaN (marker times read from files, eigenvalues and window
// sums of non-finite samples). A comparator that is not a strict weak ordering makes std::sort and
// std::stable_sort undefined, so NaN gets a fixed place: after every number, and equivalent to every
// other NaN (a stable sort keeps NaNs in their original order). Numbers compare as numbers, so -0 and
// +0 are equivalent.

#include <cmath>

namespace tessal {

// Ascending, NaN last.
inline bool less_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Descending, NaN last.
inline bool greater_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace tessal
