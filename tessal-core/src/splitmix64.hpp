#pragma once
// SplitMix64: the seeded generator behind every random draw of the module (RANSAC's channel
// subsets, ICA's sample order and kurtosis rows). Its whole state is one word, and the seed is
// taken as the state unmixed, so a seed reproduces the same stream in any process.

#include <cstdint>

namespace tessal {

class SplitMix64 {
public:
    // Each output advances the state by kGamma and mixes it with the two multipliers.
    static constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
    static constexpr std::uint64_t kFirstMultiplier = 0xbf58476d1ce4e5b9ULL;
    static constexpr std::uint64_t kSecondMultiplier = 0x94d049bb133111ebULL;

    explicit constexpr SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    constexpr std::uint64_t next_u64() noexcept {
        state_ += kGamma;
        return mix(state_);
    }

    // Skips n outputs at once: the state only ever advances by the same constant, so workers that
    // share out one stream can each start at their own position.
    constexpr void discard(std::uint64_t n) noexcept { state_ += n * kGamma; }

    constexpr double next_f64() noexcept { return uniform(next_u64()); }

    // The state, from which output k (counted from 0) is mix(state() + (k + 1) * kGamma): lets a
    // vector of lanes compute several outputs at once.
    constexpr std::uint64_t state() const noexcept { return state_; }

    // An output's top 53 bits times 2^-53: exact, in [0, 1). Below 2^53 the signed conversion is
    // exact too, and needs no correction for the top bit.
    static constexpr double uniform(std::uint64_t output) noexcept {
        return static_cast<double>(static_cast<std::int64_t>(output >> 11)) * 0x1.0p-53;
    }

    static constexpr std::uint64_t mix(std::uint64_t z) noexcept {
        z = (z ^ (z >> 30)) * kFirstMultiplier;
        z = (z ^ (z >> 27)) * kSecondMultiplier;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

}  // namespace tessal
