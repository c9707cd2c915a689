/*
 * Checks that less_nan_last and greater_nan_last can be passed to the standard sorting algorithms
 * even when the data holds NaN. One test tries every pair and triple from a small set of awkward
 * doubles against the ordering laws. The other sorts values tagged with their input position, so
 * the tags reveal where equal values and NaNs end up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "nan_order.hpp"

namespace tessal {
namespace {

using Order = bool (*)(double, double);

// Irreflexive, asymmetric, transitive, with transitive equivalence: what std::sort needs.
void expect_strict_weak(Order before) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const std::vector<double> values = {nan, -inf, -1.0, -0.0, 0.0, 2.5, inf, -nan};
    auto equivalent = [&](double a, double b) { return !before(a, b) && !before(b, a); };
    for (double a : values) {
        EXPECT_FALSE(before(a, a));
        for (double b : values) {
            EXPECT_FALSE(before(a, b) && before(b, a));
            for (double c : values) {
                EXPECT_FALSE(before(a, b) && before(b, c) && !before(a, c));
                EXPECT_FALSE(equivalent(a, b) && equivalent(b, c) && !equivalent(a, c));
            }
        }
    }
}

TEST(NanOrder, BothOrdersAreStrictWeak) {
    expect_strict_weak(less_nan_last);
    expect_strict_weak(greater_nan_last);
}

TEST(NanOrder, DescendingKeepsEqualValuesInPlaceAndNanLast) {
    const double nan = std::nan("");
    std::vector<std::pair<double, int>> items = {{1.0, 0}, {nan, 1}, {3.0, 2}, {-0.0, 3},
                                                 {3.0, 4}, {nan, 5}, {0.0, 6}, {0.5, 7}};
    std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return greater_nan_last(a.first, b.first); });
    std::vector<int> order;
    order.reserve(items.size());
    for (auto& item : items) order.push_back(item.second);
    // Both 3.0s lead (2, 4), then 1.0 (0) and 0.5 (7); -0.0 and 0.0 compare equal, so they keep
    // input order (3, 6), as do the NaNs (1, 5).
    EXPECT_EQ(order, (std::vector<int>{2, 4, 0, 7, 3, 6, 1, 5}));
}

}  // namespace
}  // namespace tessal
