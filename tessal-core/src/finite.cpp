#include "finite.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "pool.hpp"
#include "sample_matrix.hpp"

namespace tessal {

namespace {

constexpr std::uint64_t kExponentBits = 0x7ff0000000000000ULL;
constexpr std::uint64_t kExponentUnit = 0x0010000000000000ULL;
// Values tested between two looks at the result: long enough for the loop to run in vector lanes,
// short enough to stop soon after a bad value.
constexpr std::size_t kChunk = 1024;

// An all-ones exponent is what NaN and both infinities have in common: adding one unit to the
// exponent field carries into the top bit for them alone. Integer additions and ors only, without
// a branch, so the tests of a chunk run side by side in vector lanes.
bool chunk_finite(const double* values, std::size_t count) {
    std::uint64_t carries = 0;
    for (std::size_t i = 0; i < count; ++i) {
        carries |= (std::bit_cast<std::uint64_t>(values[i]) & kExponentBits) + kExponentUnit;
    }
    return (carries >> 63) == 0;
}

}  // namespace

bool all_finite(std::span<const double> values) {
    for (std::size_t first = 0; first < values.size(); first += kChunk) {
        if (!chunk_finite(values.data() + first, std::min(kChunk, values.size() - first))) return false;
    }
    return true;
}

bool rows_all_finite(std::span<const double> samples, std::size_t n_rows) {
    if (n_rows == 0 || samples.empty()) return true;
    const std::size_t n_samples = samples.size() / n_rows;
    std::atomic<bool> finite{true};
    (void)pool::for_each_row(n_rows, pool::Spread::FromThreshold, [&](std::size_t r) {
        if (finite.load(std::memory_order_relaxed) && !all_finite(row_of(samples, n_samples, r))) {
            finite.store(false, std::memory_order_relaxed);
        }
    });
    return finite.load(std::memory_order_relaxed);
}

}  // namespace tessal
