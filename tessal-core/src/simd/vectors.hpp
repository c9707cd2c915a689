#pragma once
// Vectors of float64 lanes for the multi-row kernels: Sse2 (2 lanes, the x86-64 baseline) and Avx2
// (4 lanes, only inside TESSAL_AVX2_BEGIN/END regions). Each operation is one IEEE operation per
// lane, exactly what the scalar code does per value: no fused multiply-add, no reassociation.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "target.hpp"

namespace tessal::simd {

// Outputs from this size on that a kernel writes a few rows at a time into other memory than its
// input go around the caches: such a result is not read back soon, and writing it through the
// caches would first read every line from memory (the lines of a freshly allocated buffer, which
// the system has just cleared, are gone from the caches by the time the rows reach them).
inline constexpr std::size_t kStreamingValues = (std::size_t{16} << 20) / sizeof(double);

// Whether an operation writes its output of `size` values from `in` into `out` around the caches.
inline bool streams_output(const double* in, const double* out, std::size_t size) {
    return in != out && size >= kStreamingValues;
}

// Whether rows of n values from `out` on can take streaming stores of `width` lanes: every row start
// must be aligned to the vector's size.
inline bool streamable(const double* out, std::size_t n, std::size_t width) {
    return reinterpret_cast<std::uintptr_t>(out) % (width * sizeof(double)) == 0 && n % width == 0;
}

// Makes this thread's streaming stores visible to the others (before its task reports completion).
inline void end_streaming() { _mm_sfence(); }

struct Sse2 {
    using T = __m128d;
    static constexpr std::size_t kWidth = 2;

    static T load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, T v) { _mm_storeu_pd(p, v); }
    // A store around the caches; p must be aligned to the vector's size.
    static void stream(double* p, T v) { _mm_stream_pd(p, v); }
    static T broadcast(double v) { return _mm_set1_pd(v); }
    static T zero() { return _mm_setzero_pd(); }
    static T add(T a, T b) { return _mm_add_pd(a, b); }
    static T sub(T a, T b) { return _mm_sub_pd(a, b); }
    static T mul(T a, T b) { return _mm_mul_pd(a, b); }
    static T div(T a, T b) { return _mm_div_pd(a, b); }
    static T sqrt(T a) { return _mm_sqrt_pd(a); }

    // v[l] holds kWidth consecutive values of lane l; afterwards v[k] holds value k of every lane.
    static void transpose(T v[kWidth]) {
        const T a = _mm_unpacklo_pd(v[0], v[1]);
        const T b = _mm_unpackhi_pd(v[0], v[1]);
        v[0] = a;
        v[1] = b;
    }
};

}  // namespace tessal::simd

TESSAL_AVX2_BEGIN
namespace tessal::simd {

struct Avx2 {
    using T = __m256d;
    static constexpr std::size_t kWidth = 4;

    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
    static void stream(double* p, T v) { _mm256_stream_pd(p, v); }
    static T broadcast(double v) { return _mm256_set1_pd(v); }
    static T zero() { return _mm256_setzero_pd(); }
    static T add(T a, T b) { return _mm256_add_pd(a, b); }
    static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
    static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    static T div(T a, T b) { return _mm256_div_pd(a, b); }
    static T sqrt(T a) { return _mm256_sqrt_pd(a); }

    static void transpose(T v[kWidth]) {
        const T t0 = _mm256_unpacklo_pd(v[0], v[1]);
        const T t1 = _mm256_unpackhi_pd(v[0], v[1]);
        const T t2 = _mm256_unpacklo_pd(v[2], v[3]);
        const T t3 = _mm256_unpackhi_pd(v[2], v[3]);
        v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
};

}  // namespace tessal::simd
TESSAL_AVX2_END
