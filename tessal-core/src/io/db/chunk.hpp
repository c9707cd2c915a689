#pragma once
// A decoded data row of a signal device and how chunks are joined along time into one channel-major
// matrix. With C channels and n samples, a chunk stored in C order holds channel c, sample s at
// c * n + s, one stored in Fortran order at s * C + c.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "buffer.hpp"
#include "pool.hpp"

namespace tessal::db {

struct SampleChunk {
    std::vector<double> values;
    std::size_t n_samples = 0;
    bool fortran_order = false;
};

// Joins of at least this many values fill their rows side by side on the worker pool; a poll's few
// chunks are copied on the calling thread.
inline constexpr std::size_t kPoolJoinValues = std::size_t{1} << 20;

// Copies the samples of one channel of the chunk to `out`.
inline void copy_channel(double* out, const SampleChunk& chunk, std::size_t channel, std::size_t n_channels) {
    const std::size_t n = chunk.n_samples;
    if (!chunk.fortran_order) {
        std::copy_n(chunk.values.data() + channel * n, n, out);
    } else {
        for (std::size_t s = 0; s < n; ++s) out[s] = chunk.values[s * n_channels + channel];
    }
}

// The chunks (SampleChunk records, or records derived from one) joined along time into n_channels
// rows of `total` samples, row-major, in one allocation of the final size that is not zero-filled
// first. Each row is filled by one task, chunk by chunk: a row's values are copies whatever the
// number of workers.
template <class Chunks>
Buffer join_chunks(const Chunks& chunks, std::size_t n_channels, std::size_t total) {
    Buffer out(n_channels * total);
    auto fill_row = [&](std::size_t c) {
        double* row = out.data() + c * total;
        for (const SampleChunk& chunk : chunks) {
            copy_channel(row, chunk, c, n_channels);
            row += chunk.n_samples;
        }
    };
    if (n_channels * total >= kPoolJoinValues) {
        (void)pool::for_each_row(n_channels, pool::Spread::Always, fill_row);  // copies only: nothing fails
    } else {
        for (std::size_t c = 0; c < n_channels; ++c) fill_row(c);
    }
    return out;
}

}  // namespace tessal::db
