#pragma once
// A decoded data row of a signal device and how chunks are joined along time into one channel-major
// matrix. With C channels and n samples, a chunk stored in C order holds channel c, sample s at
// c * n + s, one stored in Fortran order at s * C + c.

#include <cstddef>
#include <vector>

namespace tessal::db {

struct SampleChunk {
    std::vector<double> values;
    std::size_t n_samples = 0;
    bool fortran_order = false;
};

// Appends the samples of one channel of the chunk to `out`. Called channel by channel and, within a
// channel, chunk by chunk, it fills a channel-major matrix front to back, so the output needs no
// zero-filling first.
inline void append_channel(std::vector<double>& out, const SampleChunk& chunk, std::size_t channel,
                           std::size_t n_channels) {
    const std::size_t n = chunk.n_samples;
    if (!chunk.fortran_order) {
        const double* row = chunk.values.data() + channel * n;
        out.insert(out.end(), row, row + n);
    } else {
        for (std::size_t s = 0; s < n; ++s) out.push_back(chunk.values[s * n_channels + channel]);
    }
}

}  // namespace tessal::db
