/*
 * Pins the SplitMix64 generator: its raw 64-bit streams, the doubles made from them, and skipping
 * ahead. The numbers are exact, since a given seed must always lead to the same stream.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "splitmix64.hpp"

namespace tessal {
namespace {

struct Stream {
    std::uint64_t seed;
    std::vector<std::uint64_t> outputs;
};

TEST(SplitMix64, PublishedStreams) {
    const Stream streams[] = {
        {0, {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL}},
        {1337, {0xb6a8a9b313caa00bULL, 0xcb7f284b67d605c9ULL, 0x3440fccf54082b5aULL}},
        {~std::uint64_t{0}, {0xe4d971771b652c20ULL}},
    };
    for (const Stream& s : streams) {
        SplitMix64 g(s.seed);
        for (std::uint64_t expected : s.outputs) EXPECT_EQ(g.next_u64(), expected) << "seed " << s.seed;
    }
}

TEST(SplitMix64, UniformDoublesAreTheTop53Bits) {
    SplitMix64 g(1337);
    // Seed 1337 again: its first output, 0xb6a8a9b313caa00b, divided by 2^64 is about 0.7135.
    EXPECT_EQ(g.next_f64(), 0.7135110914421525);
    EXPECT_EQ(g.next_f64(), 0.794909017953465);
    EXPECT_EQ(g.next_f64(), 0.20411663114285317);
}

TEST(SplitMix64, DiscardSkipsOutputs) {
    for (std::uint64_t n : {0ULL, 1ULL, 7ULL, 6000ULL * 64ULL}) {
        SplitMix64 stepped(0xabcd1234), skipped(0xabcd1234);
        for (std::uint64_t i = 0; i < n; ++i) stepped.next_u64();
        skipped.discard(n);
        // Equal next outputs show that both generators stand at the same position, also after a
        // skip of zero.
        EXPECT_EQ(skipped.next_u64(), stepped.next_u64()) << n;
    }
}

}  // namespace
}  // namespace tessal
