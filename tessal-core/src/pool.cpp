#include "pool.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace tessal::pool {

namespace {

std::size_t configured_workers() {
    const char* setting = std::getenv("TESSAL_NUM_THREADS");
    if (setting != nullptr) {
        std::string_view text(setting);
        std::size_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc{} && end == text.data() + text.size() && !text.empty() && value > 0) return value;
    }
    int available = tbb::info::default_concurrency();  // honours the process's affinity mask
    return available > 0 ? static_cast<std::size_t>(available) : 1;
}

struct Pool {
    std::size_t workers;
    // oneTBB caps every arena at the processor count unless told otherwise; a larger setting is honoured.
    std::unique_ptr<tbb::global_control> limit;
    std::unique_ptr<tbb::task_arena> arena;

    Pool() : workers(configured_workers()) {
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, workers);
        arena = std::make_unique<tbb::task_arena>(static_cast<int>(std::min<std::size_t>(workers, INT_MAX)));
    }
};

Pool& the_pool() {
    // Created on first use and kept for the life of the process (never destroyed, so no worker
    // is joined during interpreter shutdown).
    static Pool* pool = new Pool();
    return *pool;
}

}  // namespace

std::size_t worker_count() { return the_pool().workers; }

namespace detail {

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
    Pool& pool = the_pool();
    pool.arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) { fn(ctx, r.begin(), r.end()); });
    });
}

}  // namespace detail

}  // namespace tessal::pool
