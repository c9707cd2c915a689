#pragma once
// SplitMix64: the seeded generator behind every random draw of the module (RANSAC's channel
// subsets, ICA's sample order and kurtosis rows). Its whole state is one word, and the seed is
// taken as the state unmixed, so a seed reproduces the same stream in any process.

#include <cstdint>

namespace tessal {

class SplitMix64 {
public:
    explicit constexpr SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    constexpr std::uint64_t next_u64() noexcept {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // Skips n outputs at once: the state only ever advances by the same constant, so workers that
    // share out one stream can each start at their own position.
    constexpr void discard(std::uint64_t n) noexcept { state_ += n * 0x9E3779B97F4A7C15ULL; }

    // The top 53 bits times 2^-53: exact, in [0, 1).
    constexpr double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

}  // namespace tessal
