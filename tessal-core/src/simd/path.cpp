/*
 * Picks between the SSE2 and AVX2 kernels at run time: ForcedPath objects set and restore one
 * process-wide atomic override, and without one the cached processor check decides.
 */
#include "path.hpp"

#include <atomic>

namespace tessal::simd {

namespace {

constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

}  // namespace

bool avx2_available() {
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's check covers the operating system's support of the wide registers as well.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
#else
    return false;
#endif
}

Path active_path() {
    const int f = forced.load(std::memory_order_relaxed);
    if (f != kNotForced) return static_cast<Path>(f);
    return avx2_available() ? Path::Avx2 : Path::Sse2;
}

ForcedPath::ForcedPath(Path path) : previous_(forced.load()) {
    // Where AVX2 is not available the request becomes Sse2, so active_path does not return a path
    // that cannot run.
    if (path == Path::Avx2 && !avx2_available()) path = Path::Sse2;
    forced.store(static_cast<int>(path));
}

ForcedPath::~ForcedPath() { forced.store(previous_); }

}  // namespace tessal::simd
