/*
 * Checks the per-channel statistics and re-referencing on flat arrays that hold one channel after
 * another. Each function takes the channel count and refuses a layout that does not fit; those
 * that write also take an output span, which may be the input itself. Results are compared
 * exactly, so the order of the arithmetic matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/stats.hpp"

namespace tessal::dsp {
namespace {

// Shapes that the Python conversion never produces are still refused before any work.
TEST(Stats, RefusesBadLayouts) {
    std::vector<double> x(10, 1.0);
    const std::vector<double> before = x;
    EXPECT_EQ(channel_means(x, 3).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 3 channels");
    EXPECT_EQ(channel_std_devs(x, 0).error().message(), "Number of channels must be positive, got 0");
    EXPECT_EQ(demean(x, x, 0).error().message(), "Number of channels must be positive, got 0");
    EXPECT_EQ(detrend(x, x, 4).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 4 channels");
    EXPECT_EQ(common_average_reference(x, x, 3).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 3 channels");
    EXPECT_EQ(rereference_to_channel(x, x, 0, 0).error().message(), "Number of channels must be positive, got 0");
    // The refused calls had x as their output too, so it must be untouched.
    EXPECT_EQ(x, before);
}

TEST(Stats, CommonAverageUsesTheReciprocalOfTheChannelCount) {
    // Three channels: the average is the sum times 1/3, which differs from the sum divided by 3 here.
    std::vector<double> x = {0.1, 0.7, 0.2};
    ASSERT_TRUE(common_average_reference(x, x, 3));
    // Floating-point addition depends on its order, so this repeats the sum from 0.0 upward,
    // channel by channel.
    const double average = (0.2 + (0.7 + (0.1 + 0.0))) * (1.0 / 3.0);
    EXPECT_EQ(x[0], 0.1 - average);
    EXPECT_EQ(x[1], 0.7 - average);
    EXPECT_EQ(x[2], 0.2 - average);
}

// Out of place and in place give the same bits.
TEST(Stats, InPlaceEqualsOutOfPlace) {
    std::vector<double> x(std::size_t{5} * 33);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(0.37 * static_cast<double>(i)) * 10.0 + 0.01 * static_cast<double>(i);
    using Op = Result<void> (*)(std::span<const double>, std::span<double>, std::size_t);
    for (Op op : {Op(demean), Op(detrend), Op(common_average_reference)}) {
        std::vector<double> out(x.size()), in_place = x;
        ASSERT_TRUE(op(x, out, 5));
        // Input and output are the same memory here, so no value may be overwritten while it is
        // still needed.
        ASSERT_TRUE(op(in_place, in_place, 5));
        EXPECT_EQ(out, in_place);
    }
    std::vector<double> out(x.size()), in_place = x;
    ASSERT_TRUE(rereference_to_channel(x, out, 5, 2));
    // Channel 2 is both the reference and an output; cleared too early, it would leave the later
    // channels unchanged.
    ASSERT_TRUE(rereference_to_channel(in_place, in_place, 5, 2));
    EXPECT_EQ(out, in_place);
}

}  // namespace
}  // namespace tessal::dsp
