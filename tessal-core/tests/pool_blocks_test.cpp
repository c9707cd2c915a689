// The pool helper for kernels that take several rows per task: blocks cover every row once, keep to
// their size rules, and report a failing block's error.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "pool.hpp"

namespace tessal::pool {
namespace {

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
};

std::vector<std::pair<std::size_t, std::size_t>> blocks_of(std::size_t n_rows, Spread spread, Blocks blocks) {
    Seen seen;
    auto done = for_each_row_block(n_rows, spread, blocks, [&](std::size_t begin, std::size_t end) {
        std::lock_guard lock(seen.mutex);
        seen.blocks.emplace_back(begin, end);
    });
    EXPECT_TRUE(done);
    std::sort(seen.blocks.begin(), seen.blocks.end());
    return seen.blocks;
}

TEST(PoolBlocks, CoverEveryRowOnceInBlocksOfTheirSize) {
    for (Spread spread : {Spread::FromThreshold, Spread::Always}) {
        for (std::size_t n_rows : {0, 1, 3, 4, 5, 17, 64, 1000}) {
            for (Blocks blocks : {Blocks{1, 1}, Blocks{8, 1}, Blocks{16, 4}, Blocks{8, 2}}) {
                const auto seen = blocks_of(n_rows, spread, blocks);
                std::size_t next = 0;
                for (std::size_t i = 0; i < seen.size(); ++i) {
                    const auto [begin, end] = seen[i];
                    EXPECT_EQ(begin, next);
                    EXPECT_GT(end, begin);
                    EXPECT_LE(end - begin, blocks.max_rows);
                    // Every block but the last fills whole vectors.
                    if (i + 1 < seen.size()) {
                        EXPECT_EQ((end - begin) % blocks.granule, 0u);
                        EXPECT_EQ(end - begin, seen[0].second - seen[0].first);
                    }
                    next = end;
                }
                EXPECT_EQ(next, n_rows);
                // Below the threshold the calling thread takes blocks of the largest size.
                if (spread == Spread::FromThreshold && n_rows > 0 && n_rows < kRowThreshold) {
                    EXPECT_EQ(seen[0].second, std::min(n_rows, blocks.max_rows));
                }
            }
        }
    }
}

TEST(PoolBlocks, AFailingBlockIsReportedAsItsFirstRow) {
    for (Spread spread : {Spread::FromThreshold, Spread::Always}) {
        auto done =
            for_each_row_block(40, spread, Blocks{4, 4}, [](std::size_t begin, std::size_t end) -> Result<void> {
                if (begin <= 21 && 21 < end) return invalid_parameter("block from " + std::to_string(begin));
                return {};
            });
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Invalid parameter: block from " + std::to_string(21 / 4 * 4));
    }
}

}  // namespace
}  // namespace tessal::pool
