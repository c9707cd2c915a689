#pragma once
// The process-wide worker pool and the one helper through which every per-channel loop uses it.
//
// Each task owns whole rows, so results are in row order and do not depend on the worker count.
// When a row fails, rows not yet started are skipped and the call returns the error of the
// lowest-numbered failing row that ran; the caller discards all output.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "error.hpp"

namespace tessal::pool {

// Per-channel loops of most operations use the pool from this many rows up, the calling thread below.
inline constexpr std::size_t kRowThreshold = 4;

enum class Spread {
    FromThreshold,  // the pool from kRowThreshold rows up, else the calling thread
    Always,         // the pool whatever the row count
};

// Workers of the pool, the calling thread included: TESSAL_NUM_THREADS when it is a positive integer,
// else the processors available to the process (its affinity mask). Read once. The pool starts
// that many threads less one on first use and runs with those that start, the calling thread alone
// when none does: results are the same for any number.
std::size_t worker_count();

namespace detail {

// Runs fn(ctx, begin, end) over disjoint ranges covering [0, n_rows) on the pool and waits for all;
// the calling thread takes part. Rethrows what a range threw. Called from inside a range, it runs
// the ranges inline.
void run_ranges(std::size_t n_rows, void* ctx, void (*fn)(void*, std::size_t, std::size_t));

class FirstError {
public:
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    void record(std::size_t row, CoreError error) {
        std::lock_guard lock(mutex_);
        if (!row_ || row < *row_) {
            row_ = row;
            error_ = std::move(error);
        }
        failed_.store(true, std::memory_order_release);
    }
    Result<void> take() {
        if (!row_) return {};
        return Unexpected(std::move(error_));
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::optional<std::size_t> row_;
    CoreError error_;
};

template <class Body, class State>
Result<void> call_row(Body& body, State& state, std::size_t row) {
    if constexpr (std::is_void_v<decltype(body(state, row))>) {
        body(state, row);
        return {};
    } else {
        return body(state, row);
    }
}

struct NoState {};

}  // namespace detail

// Runs body(state, row) for every row in [0, n_rows). Each task makes one state with make_state()
// and reuses it for all the rows it handles (scratch buffers, workspaces). body returns void or
// Result<void>.
template <class MakeState, class Body>
Result<void> for_each_row_with(std::size_t n_rows, Spread spread, MakeState&& make_state, Body&& body) {
    if (n_rows == 0) return {};
    if (spread == Spread::FromThreshold && n_rows < kRowThreshold) {
        auto state = make_state();
        for (std::size_t row = 0; row < n_rows; ++row) {
            Result<void> r = detail::call_row(body, state, row);
            if (!r) return r;
        }
        return {};
    }
    detail::FirstError first;
    auto range = [&](std::size_t begin, std::size_t end) {
        if (first.failed()) return;
        auto state = make_state();
        for (std::size_t row = begin; row < end; ++row) {
            if (first.failed()) return;
            Result<void> r = detail::call_row(body, state, row);
            if (!r) {
                first.record(row, std::move(r).error());
                return;
            }
        }
    };
    using Range = decltype(range);
    detail::run_ranges(n_rows, &range,
                       [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<Range*>(ctx))(b, e); });
    return first.take();
}

// How a kernel that advances several rows together wants its rows: at most max_rows per block, and
// blocks of a multiple of `granule` rows (its vector width) where the row count allows.
struct Blocks {
    std::size_t max_rows = 1;
    std::size_t granule = 1;
};

namespace detail {

// Rows per block on the pool: about half a worker's share, rounded up to the granule, at most the
// maximum.
std::size_t pool_block_rows(std::size_t n_rows, Blocks blocks);

template <class Body, class State>
Result<void> call_block(Body& body, State& state, std::size_t begin, std::size_t end) {
    if constexpr (std::is_void_v<decltype(body(state, begin, end))>) {
        body(state, begin, end);
        return {};
    } else {
        return body(state, begin, end);
    }
}

}  // namespace detail

// Runs body(state, begin, end) over consecutive blocks of rows [begin, end) that cover [0, n_rows).
// On the calling thread the blocks have blocks.max_rows rows; on the pool they are made smaller so
// that the workers share them. Each block is handled whole by one task, so every rule of
// for_each_row_with holds per row as long as body computes each row on its own; a failing block
// counts as its first row. body returns void or Result<void>.
template <class MakeState, class Body>
Result<void> for_each_row_block_with(std::size_t n_rows, Spread spread, Blocks blocks, MakeState&& make_state,
                                     Body&& body) {
    if (n_rows == 0) return {};
    const std::size_t max_block = std::max<std::size_t>(blocks.max_rows, 1);
    if (spread == Spread::FromThreshold && n_rows < kRowThreshold) {
        auto state = make_state();
        for (std::size_t begin = 0; begin < n_rows; begin += max_block) {
            Result<void> r = detail::call_block(body, state, begin, std::min(n_rows, begin + max_block));
            if (!r) return r;
        }
        return {};
    }
    const std::size_t block = detail::pool_block_rows(n_rows, blocks);
    const std::size_t n_blocks = (n_rows + block - 1) / block;
    detail::FirstError first;
    auto range = [&](std::size_t b, std::size_t e) {
        if (first.failed()) return;
        auto state = make_state();
        for (std::size_t i = b; i < e; ++i) {
            if (first.failed()) return;
            const std::size_t begin = i * block;
            Result<void> r = detail::call_block(body, state, begin, std::min(n_rows, begin + block));
            if (!r) {
                first.record(begin, std::move(r).error());
                return;
            }
        }
    };
    using Range = decltype(range);
    detail::run_ranges(n_blocks, &range,
                       [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<Range*>(ctx))(b, e); });
    return first.take();
}

template <class Body>
Result<void> for_each_row_block(std::size_t n_rows, Spread spread, Blocks blocks, Body&& body) {
    return for_each_row_block_with(
        n_rows, spread, blocks, [] { return detail::NoState{}; },
        [&body](detail::NoState&, std::size_t begin, std::size_t end) { return body(begin, end); });
}

// Runs body(row) for every row in [0, n_rows); body returns void or Result<void>.
template <class Body>
Result<void> for_each_row(std::size_t n_rows, Spread spread, Body&& body) {
    return for_each_row_with(
        n_rows, spread, [] { return detail::NoState{}; },
        [&body](detail::NoState&, std::size_t row) { return body(row); });
}

}  // namespace tessal::pool
