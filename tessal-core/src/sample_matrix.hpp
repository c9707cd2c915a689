#pragma once
// Multi-channel samples as the core sees them: one contiguous row-major float64 buffer of
// n_channels rows; row r holds channel r, sample j of channel r is element r * n_samples + j.

#include <cstddef>
#include <span>

#include "error.hpp"

namespace tessal {

// The two checks every core operation makes before any work: at least one channel, and a
// buffer length that divides into whole rows. Returns the number of samples per channel.
inline Result<std::size_t> samples_per_channel(std::size_t length, std::size_t n_channels) {
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (length % n_channels != 0) return fail(CoreError::DimensionMismatch{length, n_channels});
    return length / n_channels;
}

template <class T>
std::span<T> row_of(std::span<T> samples, std::size_t n_samples, std::size_t row) {
    return samples.subspan(row * n_samples, n_samples);
}

}  // namespace tessal
