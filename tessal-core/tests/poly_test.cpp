/*
 * Checks polynomial evaluation, detrending and the exponential moving filters on small generated
 * signals. The tests fix which complaint comes first when several arguments are bad, and what
 * happens with empty buffers. They also require that a call whose output is its own input gives
 * the same numbers as one with a separate output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/moving.hpp"
#include "dsp/stats.hpp"
#include "poly.hpp"

namespace tessal {
namespace {

std::vector<double> wave(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        x[i] = std::sin(0.37 * t) * 5.0 + 0.01 * t;
    }
    return x;
}

TEST(Poly, EvaluationEmptiesItsOutputFirst) {
    std::vector<double> out = {9.0, 9.0, 9.0, 9.0};
    // Coefficients run from the constant term up: 1 + 2x at 0 and 1 gives 1 and 3, and the four
    // old values are gone.
    eval_polynomial(std::vector<double>{1.0, 2.0}, std::vector<double>{0.0, 1.0}, out);
    EXPECT_EQ(out, (std::vector<double>{1.0, 3.0}));
}

TEST(Poly, DetrendRefusesBadLayoutsAndLeavesAnEmptyBufferAlone) {
    std::vector<double> x = wave(10), out(10);
    const std::vector<std::uint64_t> orders = {1};
    EXPECT_EQ(dsp::poly_detrend(x, out, 0, orders, 4).error().message(), "Number of channels must be positive, got 0");
    EXPECT_EQ(dsp::poly_detrend(x, out, 3, orders, 4).error().message(),
              "Invalid input dimensions: data length 10 is not divisible by 3 channels");
    EXPECT_TRUE(dsp::poly_detrend({}, {}, 2, orders, 4));
    // Working in place gives what writing a separate output gives.
    ASSERT_TRUE(dsp::poly_detrend(x, out, 2, orders, 3));
    // This must come second, since it overwrites the x that the separate-output call reads.
    ASSERT_TRUE(dsp::poly_detrend(x, x, 2, orders, 3));
    EXPECT_EQ(x, out);
}

TEST(Moving, AlphaIsCheckedBeforeAnySampleAndLayoutsFirst) {
    std::vector<double> empty;
    EXPECT_EQ(dsp::ema_row(empty, empty, 0.0).error().message(), "Invalid parameter: alpha must be in (0, 1]");
    EXPECT_TRUE(dsp::ewms_row(empty, empty, 0.5));
    std::vector<double> x = wave(9), out(9);
    // Both the layout and alpha are wrong here; the layout error is the one reported.
    EXPECT_EQ(dsp::ewmd(x, out, 2, 2.0).error().message(),
              "Invalid input dimensions: data length 9 is not divisible by 2 channels");
    EXPECT_EQ(dsp::ewms(x, out, 0, 0.5).error().message(), "Number of channels must be positive, got 0");
}

TEST(Moving, InPlaceGivesTheSeparateOutput) {
    for (auto filter : {dsp::ema, dsp::ewmd, dsp::ewms}) {
        // Built afresh for each filter, because the in-place call destroys the input.
        std::vector<double> x = wave(60), out(60);
        ASSERT_TRUE(filter(x, out, 3, 0.2));
        ASSERT_TRUE(filter(x, x, 3, 0.2));
        EXPECT_EQ(x, out);
    }
}

}  // namespace
}  // namespace tessal
