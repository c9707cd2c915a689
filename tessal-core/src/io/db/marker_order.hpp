#pragma once
// Marker times are read from outside files and may be NaN. A comparator that is not a strict weak
// ordering makes std::stable_sort undefined, so NaN gets a fixed place: after every number, and
// equal to every other NaN (a stable sort keeps such markers in their reading order).

#include <cmath>

namespace tessal::db {

inline bool less_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace tessal::db
