// The threads behind the pool: a pool whose threads start only in part, or not at all, still runs
// every row once; ranges may start jobs of their own, several callers may share the pool, and what
// a range throws reaches its caller.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "worker_pool.hpp"

namespace tessal::pool::detail {
namespace {

// Starts the first `allowed` threads, then fails as a thread limit makes std::thread fail.
WorkerPool::StartThread starting_at_most(std::size_t allowed) {
    // The count is held through a shared_ptr because the lambda is not mutable and its copies must
    // draw on one tally.
    auto started = std::make_shared<std::size_t>(0);
    return [started, allowed](std::function<void()> body) {
        // With `allowed` 3 the fourth start throws. A failed start leaves the count alone, so
        // later attempts fail too.
        if (*started == allowed) throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
        ++*started;
        return std::thread(std::move(body));
    };
}

// Shared context of one job. Atomics and a mutex can be neither copied nor moved, so the counters
// are sized once in the constructor and a Rows stays where it was built.
struct Rows {
    explicit Rows(std::size_t n) : counts(n) {}
    std::vector<std::atomic<int>> counts;
    std::mutex mutex;
    std::set<std::thread::id> threads;

    // Ranges are half open. The counters need no lock, but the set does, and it is taken once per
    // range.
    static void visit(void* ctx, std::size_t begin, std::size_t end) {
        auto& rows = *static_cast<Rows*>(ctx);
        for (std::size_t r = begin; r < end; ++r) rows.counts[r].fetch_add(1);
        std::lock_guard lock(rows.mutex);
        rows.threads.insert(std::this_thread::get_id());
    }
    bool each_once() const {
        for (const auto& c : counts) {
            if (c.load() != 1) return false;
        }
        return true;
    }
};

// A pool of 8 counts the calling thread as one, so it starts at most 7: `allowed` 100 gives 7 and
// 3 gives 3.
TEST(WorkerPool, RunsEveryRowWithTheThreadsThatStarted) {
    for (std::size_t allowed : {0, 1, 3, 100}) {
        WorkerPool pool(8, starting_at_most(allowed));
        EXPECT_EQ(pool.threads_started(), std::min<std::size_t>(allowed, 7));
        for (std::size_t n : {1, 2, 7, 64, 1000}) {
            Rows rows(n);
            pool.run(n, &rows, &Rows::visit);
            EXPECT_TRUE(rows.each_once()) << allowed << " threads, " << n << " rows";
            EXPECT_LE(rows.threads.size(), pool.threads_started() + 1);
            // With no worker running, the caller has to do all the rows itself.
            if (pool.threads_started() == 0) {
                EXPECT_EQ(rows.threads, std::set<std::thread::id>{std::this_thread::get_id()});
            }
        }
    }
}

// Four callers with 20 repeats each give the 80 expected below. Each outer job has 16 rows, and
// each of those starts an inner job of 50 rows on the same pool, so waiting for an inner job must
// not stall the pool.
TEST(WorkerPool, ConcurrentCallersAndNestedJobs) {
    WorkerPool pool(4, starting_at_most(3));
    struct Outer {
        WorkerPool* pool;
        std::deque<Rows>* inner;
    };
    // It captures nothing, so it converts to a plain function pointer; its state arrives through
    // ctx.
    auto nested = [](void* ctx, std::size_t begin, std::size_t end) {
        auto& outer = *static_cast<Outer*>(ctx);
        for (std::size_t i = begin; i < end; ++i) outer.pool->run(50, &(*outer.inner)[i], &Rows::visit);
    };
    std::vector<std::thread> callers;
    callers.reserve(4);
    std::atomic<int> good{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int repeat = 0; repeat < 20; ++repeat) {
                // A deque builds each Rows in place and never relocates it when growing at the
                // end, which a vector would require.
                std::deque<Rows> inner;
                for (int i = 0; i < 16; ++i) inner.emplace_back(50);
                Outer outer{&pool, &inner};
                pool.run(inner.size(), &outer, nested);
                bool all = true;
                for (const Rows& rows : inner) all = all && rows.each_once();
                if (all) good.fetch_add(1);
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(good.load(), 80);
}

// Runs once with the caller alone and once with three workers. Only the range starting at row 0
// throws, so one range fails however the rows are split.
TEST(WorkerPool, RethrowsWhatARangeThrew) {
    for (std::size_t allowed : {0, 3}) {
        WorkerPool pool(4, starting_at_most(allowed));
        std::atomic<std::size_t> ran{0};
        auto failing = [](void* ctx, std::size_t begin, std::size_t end) {
            // Counted before the throw, so `ran` is at least 1 even if no other range ran.
            static_cast<std::atomic<std::size_t>*>(ctx)->fetch_add(end - begin);
            if (begin == 0) throw std::runtime_error("range failed");
        };
        EXPECT_THROW(pool.run(100, &ran, failing), std::runtime_error);
        EXPECT_GE(ran.load(), 1u);
        // The pool goes on working afterwards.
        Rows rows(100);
        pool.run(100, &rows, &Rows::visit);
        EXPECT_TRUE(rows.each_once());
    }
}

}  // namespace
}  // namespace tessal::pool::detail
