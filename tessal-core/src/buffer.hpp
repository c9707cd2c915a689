#pragma once
// Buffer: the float64 buffer of large results and working copies.
//
// Its elements start uninitialised (they are overwritten at once), it starts on a cache line, and a
// large buffer is placed on transparent huge pages where the system allows it: filling a fresh
// gigabyte buffer is otherwise dominated by hundreds of thousands of page faults, which do not scale
// across the pool's workers.

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace tessal {

namespace detail {
void* allocate_buffer(std::size_t bytes);
void free_buffer(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct BufferAllocator {
    using value_type = T;
    BufferAllocator() = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::allocate_buffer(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { detail::free_buffer(p, n * sizeof(T)); }

    // Default construction leaves the value uninitialised.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }

    template <class U>
    bool operator==(const BufferAllocator<U>&) const noexcept {
        return true;
    }
};

using Buffer = std::vector<double, BufferAllocator<double>>;

}  // namespace tessal
