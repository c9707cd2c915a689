#pragma once
// Element-wise results written in pairs, with streaming stores for large outputs: a result far larger
// than the caches is not read back soon, and a streaming store spares the read of every line that a
// plain store first makes. The values are those of the plain scalar expressions, one per element.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace tessal::simd {

// Outputs from this size on are written around the caches.
inline constexpr std::size_t kStreamingBytes = std::size_t{16} << 20;

inline bool streams(std::size_t n_values) { return n_values >= kStreamingBytes / sizeof(double); }

// Makes this thread's streaming stores globally visible (before its task reports completion).
inline void end_streaming() { _mm_sfence(); }

// out[i] = one(i) for every i < n, computed two at a time by pair(i) (a __m128d of elements i, i + 1)
// where that is possible. one and pair give the same value per element.
template <class Pair, class One>
void write_pairs(double* out, std::size_t n, bool streaming, Pair pair, One one) {
    std::size_t i = 0;
    if (streaming) {
        if ((reinterpret_cast<std::uintptr_t>(out) & 15) != 0 && n > 0) {
            out[0] = one(0);
            i = 1;
        }
        for (; i + 2 <= n; i += 2) _mm_stream_pd(out + i, pair(i));
    } else {
        for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, pair(i));
    }
    for (; i < n; ++i) out[i] = one(i);
}

// out[i] = in[i] - value.
inline void subtract_value(const double* in, double value, double* out, std::size_t n, bool streaming) {
    const __m128d v = _mm_set1_pd(value);
    write_pairs(
        out, n, streaming, [&](std::size_t i) { return _mm_sub_pd(_mm_loadu_pd(in + i), v); },
        [&](std::size_t i) { return in[i] - value; });
}

// out[i] = in[i] - values[i].
inline void subtract_values(const double* in, const double* values, double* out, std::size_t n, bool streaming) {
    write_pairs(
        out, n, streaming, [&](std::size_t i) { return _mm_sub_pd(_mm_loadu_pd(in + i), _mm_loadu_pd(values + i)); },
        [&](std::size_t i) { return in[i] - values[i]; });
}

}  // namespace tessal::simd
