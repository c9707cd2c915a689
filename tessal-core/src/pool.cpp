#include "pool.hpp"

#include <cxxabi.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
    std::size_t next = 0;     // the first range not yet claimed
    std::size_t running = 0;  // claimed ranges not yet finished
    std::exception_ptr failure;
    std::condition_variable finished;

    void run_range(std::size_t i) const { fn(ctx, i * n / n_ranges, (i + 1) * n / n_ranges); }
    bool done() const { return next == n_ranges && running == 0; }
};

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

void WorkerPool::stop_claiming(Job& job) {
    if (job.next < job.n_ranges) {
        job.next = job.n_ranges;
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    }
}

// Claims the job's ranges one at a time and runs each with the lock released, until none is left.
void WorkerPool::run_ranges_of(Job& job, std::unique_lock<std::mutex>& lock) {
    while (job.next < job.n_ranges) {
        const std::size_t i = job.next++;
        if (job.next == job.n_ranges) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        ++job.running;
        lock.unlock();
        std::exception_ptr failure;
        try {
            RangeScope scope;
            job.run_range(i);
        } catch (abi::__forced_unwind&) {
            // The caller's thread is being ended (by the interpreter, inside a range that took its
            // lock back): the other ranges write into its frames, so they must be over first.
            lock.lock();
            --job.running;
            stop_claiming(job);
            job.finished.wait(lock, [&] { return job.running == 0; });
            lock.unlock();
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        --job.running;
        if (failure && !job.failure) {
            job.failure = failure;
            stop_claiming(job);
        }
        if (job.done()) job.finished.notify_all();
    }
}

void WorkerPool::work() {
    inside_a_range = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        run_ranges_of(*queue_.front(), lock);
    }
}

void WorkerPool::run(std::size_t n, void* ctx, RangeFn fn) {
    if (n == 0) return;
    if (threads_.empty() || n == 1 || inside_a_range) {
        RangeScope scope;
        fn(ctx, 0, n);
        return;
    }
    Job job(ctx, fn, n, std::min(n, kRangesPerParticipant * (threads_.size() + 1)));
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    wake_.notify_all();
    run_ranges_of(job, lock);
    job.finished.wait(lock, [&] { return job.done(); });
    lock.unlock();
    if (job.failure) std::rethrow_exception(job.failure);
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
