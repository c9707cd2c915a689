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

// Appends the samples of one channel of the chunk to `out`.
template <class Out>
void append_channel(Out& out, const SampleChunk& chunk, std::size_t channel, std::size_t n_channels) {
    const std::size_t n = chunk.n_samples;
    if (!chunk.fortran_order) {
        const double* row = chunk.values.data() + channel * n;
        out.insert(out.end(), row, row + n);
    } else {
        for (std::size_t s = 0; s < n; ++s) out.push_back(chunk.values[s * n_channels + channel]);
    }
}

// The chunks (SampleChunk records, or records derived from one) joined along time into n_channels
// rows of `total` samples, row-major. Filled channel by channel and, within a channel, chunk by
// chunk, the output grows front to back from one allocation and needs no zero-filling first.
// `Out` is the vector type of the result.
template <class Out = std::vector<double>, class Chunks>
Out join_chunks(const Chunks& chunks, std::size_t n_channels, std::size_t total) {
    Out out;
    out.reserve(n_channels * total);
    for (std::size_t c = 0; c < n_channels; ++c) {
        for (const SampleChunk& chunk : chunks) append_channel(out, chunk, c, n_channels);
    }
    return out;
}

}  // namespace tessal::db
