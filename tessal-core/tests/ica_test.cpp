#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ica.hpp"

namespace tessal {
namespace {

Buffer values(std::size_t n, double fill = 0.0) {
    Buffer b(n);
    std::mt19937_64 g(7);
    std::normal_distribution<double> normal;
    for (double& v : b) v = fill == 0.0 ? normal(g) : fill;
    return b;
}

// The checks come in a fixed order: channel count, whole rows, the skip below 30 channels (before
// any sample count), then the sample count and the values themselves.
TEST(IcaFit, ChecksInOrder) {
    struct Case {
        std::size_t n_values, n_channels;
        double nan_at;  // index of a NaN, or -1
        std::string message;
    };
    const Case cases[] = {
        {60, 0, -1, "Number of channels must be positive, got 0"},
        {0, 30, -1, "Invalid input dimensions: data length 0 is not divisible by 30 channels"},
        {61, 30, -1, "Invalid input dimensions: data length 61 is not divisible by 30 channels"},
        {30, 30, 3, "Data segment too short: 1 samples, minimum required is 2"},
        {60, 30, 59, "Invalid parameter: ICA: input contains NaN or infinite values"},
    };
    for (const Case& c : cases) {
        Buffer data = values(c.n_values);
        if (c.nan_at >= 0) data[static_cast<std::size_t>(c.nan_at)] = std::numeric_limits<double>::quiet_NaN();
        auto model = ica_fit(std::move(data), c.n_channels, 97, 500);
        ASSERT_FALSE(model.has_value()) << c.message;
        EXPECT_EQ(model.error().message(), c.message);
    }
}

TEST(IcaFit, FewerThanThirtyChannelsAreSkipped) {
    Buffer data = values(29);
    data[4] = std::numeric_limits<double>::infinity();  // not even the values are looked at
    auto model = ica_fit(std::move(data), 29, 97, 500);
    ASSERT_TRUE(model.has_value());
    EXPECT_TRUE(model->skipped);
    EXPECT_EQ(model->n_channels, 29u);
    EXPECT_EQ(model->n_components, 0u);
    EXPECT_EQ(model->scale, 1.0);
    EXPECT_EQ(model->channel_means, std::vector<double>(29, 0.0));
    EXPECT_TRUE(model->pca_components.isIdentity(0.0));
    EXPECT_EQ(model->pca_components.rows(), 29);
    EXPECT_EQ(model->unmixing.size(), 0);
    EXPECT_EQ(model->mixing.size(), 0);
}

TEST(IcaFit, KeepsEveryPrincipalDirection) {
    // 30 channels of 10 samples: k = 10 rows of P, 9 components (the centred data have rank 9).
    auto model = ica_fit(values(300), 30, 97, 50);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->pca_components.rows(), 10);
    EXPECT_EQ(model->pca_components.cols(), 30);
    EXPECT_EQ(model->n_components, 9u);
    EXPECT_EQ(model->unmixing.rows(), 9);
    const dense::RowMatrix p = model->pca_components;
    EXPECT_LT((p * p.transpose() - dense::RowMatrix::Identity(10, 10)).cwiseAbs().maxCoeff(), 1e-12);
}

}  // namespace
}  // namespace tessal
