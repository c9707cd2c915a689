#pragma once
// Float64 counts converted to unsigned 64-bit integers the way every length derived from a rate is:
// truncated toward zero, NaN and negative values 0, values of 2^64 and above the largest count.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessal {

inline std::uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace tessal
