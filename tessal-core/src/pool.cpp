#include "pool.hpp"

#include <cxxabi.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "worker_pool.hpp"

namespace tessal::pool {

namespace {

std::size_t available_processors() {
    // The affinity mask may name more processors than a default cpu_set_t holds.
    for (std::size_t n = CPU_SETSIZE; n <= (std::size_t{1} << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(n);
        const int got = ::sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (errno != EINVAL) break;
    }
    return 1;
}

std::size_t configured_workers() {
    const char* setting = std::getenv("TESSAL_NUM_THREADS");
    if (setting != nullptr) {
        std::string_view text(setting);
        std::size_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc{} && end == text.data() + text.size() && !text.empty() && value > 0) return value;
    }
    return available_processors();
}

detail::WorkerPool& the_pool() {
    // Started on first use and kept for the life of the process: never destroyed, so no worker is
    // joined during interpreter shutdown.
    static auto* pool =
        new detail::WorkerPool(worker_count(), [](std::function<void()> body) { return std::thread(std::move(body)); });
    return *pool;
}

// Set while a thread runs a range of a job: a job started from there runs inline, so that no range
// ever waits for the pool's threads, whatever the others are doing.
thread_local bool inside_a_range = false;

class RangeScope {
public:
    RangeScope() : outer_(std::exchange(inside_a_range, true)) {}
    ~RangeScope() { inside_a_range = outer_; }
    RangeScope(const RangeScope&) = delete;
    RangeScope& operator=(const RangeScope&) = delete;

private:
    bool outer_;
};

// How long a thread that runs out of work looks for more before it sleeps.
constexpr std::chrono::microseconds kSpinTime{200};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Ranges per participant: enough to even out rows of unequal cost, few enough that the states the
// ranges make (scratch buffers, workspaces) stay few.
constexpr std::size_t kRangesPerParticipant = 4;

}  // namespace

std::size_t worker_count() {
    static const std::size_t workers = configured_workers();
    return workers;
}

namespace detail {

struct WorkerPool::Job {
    Job(void* c, RangeFn f, std::size_t rows, std::size_t ranges) : ctx(c), fn(f), n(rows), n_ranges(ranges) {}
    void* ctx;
    RangeFn fn;
    std::size_t n;
    std::size_t n_ranges;
    // Claimed and finished without the lock, so that the threads of a short job do not queue for it.
    // The job itself is shared by the threads that took it from the queue, so that a thread that
    // comes too late to claim a range may still look at it after the caller has gone; ctx and fn,
    // which live in the caller's frame, are used only for claimed ranges, which finish first.
    std::atomic<std::size_t> next{0};      // the next range to claim
    std::atomic<std::size_t> finished{0};  // ranges run, or skipped after a failure
    std::atomic<bool> failed{false};
    bool caller_sleeps = false;  // with the lock
    std::exception_ptr failure;  // with the lock
    std::condition_variable over;

    void run_range(std::size_t i) const { fn(ctx, i * n / n_ranges, (i + 1) * n / n_ranges); }
    bool all_finished() const { return finished.load(std::memory_order_acquire) == n_ranges; }
};

namespace {

// Looks a moment for ready() before the caller blocks: in an iterative method a job follows the
// last one within microseconds, sooner than a sleeping thread wakes.
template <class Ready>
bool soon(Ready ready) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kSpinTime;
    for (unsigned i = 1; !ready(); ++i) {
        cpu_relax();
        if (i % 64 == 0 && Clock::now() > until) return false;
    }
    return true;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t participants, const StartThread& start_thread) {
    for (std::size_t i = 1; i < participants; ++i) {
        try {
            threads_.push_back(start_thread([this] { work(); }));
        } catch (const std::exception&) {
            // No more threads for now (EAGAIN from a thread limit, or no memory for one): the pool
            // runs with those that started.
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::unlist(Job& job) {
    std::lock_guard lock(mutex_);
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const auto& queued) { return queued.get() == &job; }));
    front_.store(queue_.empty() ? nullptr : queue_.front());
    queued_.store(!queue_.empty(), std::memory_order_release);
}

void WorkerPool::record_failure(Job& job, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (!job.failure) job.failure = std::move(failure);
    job.failed.store(true, std::memory_order_relaxed);
}

void WorkerPool::finish_range(Job& job) {
    if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 < job.n_ranges) return;
    std::lock_guard lock(mutex_);
    if (job.caller_sleeps) job.over.notify_all();
}

void WorkerPool::wait_until_finished(Job& job) {
    if (soon([&] { return job.all_finished(); })) return;
    std::unique_lock lock(mutex_);
    job.caller_sleeps = true;
    job.over.wait(lock, [&] { return job.all_finished(); });
}

void WorkerPool::run_claimed_ranges(Job& job) {
    for (;;) {
        const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        // The one thread that finds the ranges all claimed takes the job out of the queue.
        if (i == job.n_ranges) unlist(job);
        if (i >= job.n_ranges) return;
        if (!job.failed.load(std::memory_order_relaxed)) {
            try {
                RangeScope scope;
                job.run_range(i);
            } catch (abi::__forced_unwind&) {
                // The interpreter ends the caller's thread inside a range that took its lock back
                // (only the caller's thread runs handlers). The other ranges write into its frames,
                // so they are skipped or waited for before the unwinding goes on.
                job.failed.store(true, std::memory_order_relaxed);
                finish_range(job);
                for (;;) {
                    const std::size_t rest = job.next.fetch_add(1, std::memory_order_relaxed);
                    if (rest == job.n_ranges) unlist(job);
                    if (rest >= job.n_ranges) break;
                    finish_range(job);
                }
                wait_until_finished(job);
                throw;
            } catch (...) {
                record_failure(job, std::current_exception());
            }
        }
        finish_range(job);
    }
}

void WorkerPool::work() {
    inside_a_range = true;
    for (;;) {
        std::shared_ptr<Job> job;
        if (soon([&] { return queued_.load(std::memory_order_acquire) && (job = front_.load()) != nullptr; })) {
            run_claimed_ranges(*job);
            continue;
        }
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (!queue_.empty()) continue;
        ++sleeping_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --sleeping_;
        if (stopping_) return;
    }
}

void WorkerPool::run(std::size_t n, void* ctx, RangeFn fn) {
    if (n == 0) return;
    if (threads_.empty() || n == 1 || inside_a_range) {
        RangeScope scope;
        fn(ctx, 0, n);
        return;
    }
    const auto job = std::make_shared<Job>(ctx, fn, n, std::min(n, kRangesPerParticipant * (threads_.size() + 1)));
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
        if (queue_.size() == 1) {
            front_.store(job);
            queued_.store(true, std::memory_order_release);
        }
        if (sleeping_ > 0) wake_.notify_all();
    }
    run_claimed_ranges(*job);
    wait_until_finished(*job);
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        failure = job->failure;
    }
    if (failure) std::rethrow_exception(failure);
}

std::size_t pool_block_rows(std::size_t n_rows, Blocks blocks) {
    const std::size_t max_rows = std::max<std::size_t>(blocks.max_rows, 1);
    const std::size_t granule = std::clamp<std::size_t>(blocks.granule, 1, max_rows);
    // About two blocks per worker: the blocks still fill the vectors, and a worker that the rest of
    // the machine delays holds back a small share of the rows.
    const std::size_t blocks_wanted = 2 * worker_count();
    const std::size_t share = (n_rows + blocks_wanted - 1) / blocks_wanted;
    return std::min((share + granule - 1) / granule * granule, max_rows);
}

void run_ranges(std::size_t n_rows, void* ctx, void (*fn)(void*, std::size_t, std::size_t)) {
    the_pool().run(n_rows, ctx, fn);
}

}  // namespace detail

}  // namespace tessal::pool
