#include "buffer.hpp"

#include <cstdlib>

#include <sys/mman.h>

namespace tessal::detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{8} << 20;
// Every buffer starts on a cache line, so that rows whose size is a multiple of a vector's all start
// on a vector's boundary: a vector load then never straddles two lines.
constexpr std::size_t kLine = 64;
}  // namespace

void* allocate_buffer(std::size_t bytes) {
    if (bytes >= kHugeThreshold) {
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
        ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages the buffer still works
        return p;
    }
    void* p = std::aligned_alloc(kLine, bytes == 0 ? kLine : (bytes + kLine - 1) / kLine * kLine);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void free_buffer(void* p, std::size_t) noexcept { std::free(p); }

}  // namespace tessal::detail
