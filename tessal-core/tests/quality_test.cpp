#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quality.hpp"

namespace tessal {
namespace {

TEST(Quality, StrongestFrequencyRule) {
    const double nan = std::nan("");
    const std::vector<double> freqs = {44.0, 45.0, 46.0, 50.0, 55.0, 60.0, 65.0, 66.0};
    // Equal maxima: the lowest bin wins; the range is exclusive; NaN is never taken.
    EXPECT_EQ(strongest_frequency(freqs, std::vector<double>{9, 9, 1, 3, 3, nan, 9, 9}, 45.0, 65.0, 50.0), 50.0);
    EXPECT_EQ(strongest_frequency(freqs, std::vector<double>{9, 9, 1, 2, 3, 4, 9, 9}, 45.0, 65.0, 50.0), 60.0);
    EXPECT_EQ(strongest_frequency(freqs, std::vector<double>{0, 0, nan, nan, nan, nan, 0, 0}, 45.0, 65.0, 50.0), 50.0);
    // Powers start from -1, so a bin of power 0 is taken over the fallback.
    EXPECT_EQ(strongest_frequency(freqs, std::vector<double>(8, 0.0), 45.0, 65.0, 50.0), 46.0);
    EXPECT_EQ(strongest_frequency({}, {}, 45.0, 65.0, 50.0), 50.0);
}

TEST(Quality, TwoSecondSegment) {
    EXPECT_EQ(two_second_segment(5000, 250.0), 500u);
    EXPECT_EQ(two_second_segment(5000, 250.7), 501u);   // 501.4 truncated
    EXPECT_EQ(two_second_segment(300, 250.0), 300u);    // a series shorter than two seconds is one segment
    EXPECT_EQ(two_second_segment(5000, 5e-324), 1u);    // a subnormal rate still gives a segment
    EXPECT_EQ(two_second_segment(5000, 1e308), 5000u);  // 2 fs overflows to infinity
}

TEST(Quality, ChecksComeInOrder) {
    std::vector<double> x(7, 1.0);
    EXPECT_EQ(quality_index(x, 0, -1.0, 1.0).error().message(), "Number of channels must be positive, got 0");
    EXPECT_EQ(quality_index(x, 2, -1.0, 1.0).error().message(), "Invalid sampling rate: -1 (must be > 0)");
    EXPECT_EQ(quality_index(x, 2, 250.0, 1.0).error().message(),
              "Invalid input dimensions: data length 7 is not divisible by 2 channels");
    EXPECT_EQ(quality_index(x, 7, 250.0, 1.0).error().message(),
              "Data segment too short: 1 samples, minimum required is 2");
}

}  // namespace
}  // namespace tessal
