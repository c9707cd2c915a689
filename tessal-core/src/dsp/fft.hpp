#pragma once
// FFTW for the whole module.
//
// FFTW's planner (its wisdom and twiddle tables) is one structure shared by the whole process, and
// only plan execution is thread-safe. So every plan creation and destruction anywhere in the module
// holds the one planner lock below, and nothing else is locked while it is held; plans are then
// executed by any number of threads at once, outside the lock.

#include <complex>
#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <vector>

struct fftw_plan_s;

namespace tessal::dsp::fft {

using Complex = std::complex<double>;

namespace detail {
void* allocate(std::size_t bytes);
void release(void* p) noexcept;
}  // namespace detail

// FFTW's own allocation, so that every buffer has the alignment the plans were made for.
template <class T>
struct FftwAllocator {
    using value_type = T;
    FftwAllocator() = default;
    template <class U>
    FftwAllocator(const FftwAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { detail::release(p); }

    template <class U>
    bool operator==(const FftwAllocator<U>&) const noexcept {
        return true;
    }
};

// The only kind of buffer a plan may run on.
using ComplexBuffer = std::vector<Complex, FftwAllocator<Complex>>;

enum class Direction { Forward, Inverse };

// Holds the planner lock for its lifetime. Plans made or destroyed on this thread meanwhile use the
// lock already held, so a plan cache can look up, make and insert under one lock.
class PlannerLock {
public:
    PlannerLock();
    ~PlannerLock();
    PlannerLock(const PlannerLock&) = delete;
    PlannerLock& operator=(const PlannerLock&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    bool outer_;
};

// The plan of an unnormalised in-place complex transform of one length:
// forward X_k = sum_t x_t e^(-2 pi i k t / n), inverse with +2 pi i. Made with FFTW_ESTIMATE, so a
// length always gets the same plan, and the same bits, in every process.
class Plan {
public:
    Plan(std::size_t n, Direction direction);  // under the planner lock
    ~Plan();                                   // under the planner lock
    Plan(Plan&& other) noexcept;
    Plan& operator=(Plan&& other) noexcept;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    std::size_t size() const noexcept { return n_; }
    // Transforms data in place; data.size() must be size(). Safe to call from several threads at once,
    // each on its own buffer.
    void execute(std::span<Complex> data) const;
    void execute(ComplexBuffer& data) const { execute(std::span<Complex>(data)); }

private:
    fftw_plan_s* plan_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace tessal::dsp::fft
