#pragma once
// The threads behind the worker pool (pool.hpp): started all at once and checked one by one, so
// that a thread that cannot be started (a process or user thread limit) only leaves the pool
// smaller. The calling thread of a job always takes part in it, so a pool without threads runs
// every job on the caller.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessal::pool::detail {

class WorkerPool {
public:
    using RangeFn = void (*)(void* ctx, std::size_t begin, std::size_t end);
    // Starts a thread running the body; throws (std::system_error, std::bad_alloc) when it cannot.
    using StartThread = std::function<std::thread(std::function<void()> body)>;

    // Starts `participants - 1` threads, the caller of each job being the last participant.
    WorkerPool(std::size_t participants, const StartThread& start_thread);
    // Stops and joins the threads; the process-wide pool is never destroyed.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t threads_started() const { return threads_.size(); }

    // Runs fn over disjoint ranges covering [0, n) and returns when all have run; rethrows what a
    // range threw (then ranges not yet begun are skipped). A call from inside a range runs inline.
    void run(std::size_t n, void* ctx, RangeFn fn);

private:
    struct Job;
    void work();
    // Claims ranges of the job, without the lock, and runs them until none is left.
    void run_claimed_ranges(Job& job);
    void record_failure(Job& job, std::exception_ptr failure);
    void finish_range(Job& job);
    void unlist(Job& job);
    void wait_until_finished(Job& job);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Job>> queue_;  // jobs with ranges not yet claimed, oldest first
    // queue_.front(), or null: threads that look for work read it without the lock, which they would
    // otherwise all ask for at once when a job comes.
    std::atomic<std::shared_ptr<Job>> front_;
    std::atomic<bool> queued_{false};  // front_ is not null; threads that look for work spin on it
    std::size_t sleeping_ = 0;         // threads blocked on wake_
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tessal::pool::detail
