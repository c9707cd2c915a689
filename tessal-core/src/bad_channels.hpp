#pragma once
// Bad-channel detection by RANSAC: every channel is predicted from 50 random quarter-subsets of the
// channels by spherical splines, and a channel whose median prediction correlates poorly with its
// own signal in more than 40% of the 5-second windows is bad.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "interpolate.hpp"
#include "splitmix64.hpp"

namespace tessal {

struct RansacConfig {
    std::uint64_t n_subsets = 50;
    double sample_prop = 0.25;
    double corr_thresh = 0.75;  // a window correlating below this is low
    double frac_bad = 0.4;      // a channel with a larger share of low windows is bad
    double corr_window_secs = 5.0;
    std::uint64_t min_channels = 16;  // fewer channels are not examined
    std::uint64_t seed = 1337;
};

struct RansacResult {
    std::vector<std::size_t> bad;      // ascending
    bool skipped_low_channel = false;  // fewer than min_channels channels
};

// v rounded to the nearest integer, ties to even, as an unsigned count (negative or NaN gives 0,
// too large the largest count).
std::uint64_t round_half_even_count(double v);

// A compare-exchange of two places: afterwards the smaller value is at `low`, the larger at `high`.
struct Comparator {
    std::size_t low;
    std::size_t high;
};

// Comparators that bring the middle value of n values (both middle values for even n) to the places
// they hold when the values are sorted ascending.
std::vector<Comparator> median_network(std::size_t n);

// k distinct indices below n in draw order (all n when k > n), advancing the generator by one draw
// per index.
std::vector<std::size_t> draw_channel_subset(std::size_t n, std::size_t k, SplitMix64& generator);

Result<RansacResult> find_bad_by_ransac(std::span<const double> samples, std::size_t n_channels, double srate,
                                        std::span<const Position> positions, const RansacConfig& config);

}  // namespace tessal
