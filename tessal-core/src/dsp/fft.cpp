#include "fft.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include <fftw3.h>

#include "../text.hpp"

namespace tessal::dsp::fft {

namespace detail {

void* allocate(std::size_t bytes) {
    void* p = fftw_malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept { fftw_free(p); }

}  // namespace detail

namespace {

std::mutex& planner_mutex() {
    // Never destroyed: a plan may still be released while the process exits.
    static std::mutex* mutex = [] {
        // FFTW's planner is shared by everything in the process that links FFTW, also by other copies
        // of this code (the test-only module, other extensions): FFTW serialises those with its own lock.
        fftw_make_planner_thread_safe();
        return new std::mutex();
    }();
    return *mutex;
}

thread_local bool planner_held = false;

}  // namespace

PlannerLock::PlannerLock() : outer_(!planner_held) {
    if (outer_) {
        lock_ = std::unique_lock(planner_mutex());
        planner_held = true;
    }
}

PlannerLock::~PlannerLock() {
    if (outer_) planner_held = false;
}

Plan::Plan(std::size_t n, Direction direction) : n_(n) {
    if (n == 0) throw std::invalid_argument("an FFT plan needs a length of at least 1");
    PlannerLock lock;
    // FFTW_ESTIMATE neither reads nor writes the array: it only fixes the alignment the plan expects.
    ComplexBuffer probe(n);
    auto* data = reinterpret_cast<fftw_complex*>(probe.data());
    fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
    plan_ = fftw_plan_guru64_dft(1, &dim, 0, nullptr, data, data,
                                 direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    if (plan_ == nullptr) throw std::runtime_error(cat("FFTW could not plan a transform of length ", n));
}

Plan::~Plan() {
    if (plan_ == nullptr) return;
    PlannerLock lock;
    fftw_destroy_plan(plan_);
}

Plan::Plan(Plan&& other) noexcept : plan_(std::exchange(other.plan_, nullptr)), n_(other.n_) {}

Plan& Plan::operator=(Plan&& other) noexcept {
    if (this != &other) {
        Plan old(std::move(*this));
        plan_ = std::exchange(other.plan_, nullptr);
        n_ = other.n_;
    }
    return *this;
}

void Plan::execute(std::span<Complex> data) const {
    if (data.size() != n_) {
        throw std::logic_error(cat("an FFT plan of length ", n_, " was given ", data.size(), " values"));
    }
    auto* p = reinterpret_cast<fftw_complex*>(data.data());
    if (fftw_alignment_of(reinterpret_cast<double*>(p)) != 0) {
        throw std::logic_error("an FFT plan was given a buffer without FFTW's alignment");
    }
    fftw_execute_dft(plan_, p, p);
}

}  // namespace tessal::dsp::fft
