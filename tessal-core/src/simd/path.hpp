#pragma once
// Which instruction set the multi-row kernels run on. SSE2 is part of every x86-64 processor; AVX2 is
// taken only when the processor and the operating system support it. Both paths compute the same
// operations in the same order on each row, so they give the same bits.

#include <cstdint>

namespace tessal::simd {

enum class Path : std::uint8_t { Sse2, Avx2 };

// Whether this processor and operating system run AVX2 code (checked once).
bool avx2_available();

// The path the kernels take: Avx2 when available, unless a ForcedPath says otherwise.
Path active_path();

// Makes every kernel take `path` while it lives (Avx2 only where available; tests compare the paths
// with it). Not for concurrent use with other ForcedPath objects.
class ForcedPath {
public:
    explicit ForcedPath(Path path);
    ~ForcedPath();
    ForcedPath(const ForcedPath&) = delete;
    ForcedPath& operator=(const ForcedPath&) = delete;

private:
    int previous_;
};

}  // namespace tessal::simd
