/*
 * Checks pseudo_inverse, which takes a matrix and a tolerance for its singular values and returns
 * either the inverse or an error text. The cases are full rank, a tiny singular value, a
 * rectangular shape and entries that are not finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "linalg.hpp"

namespace tessal::linalg {
namespace {

TEST(PseudoInverse, InvertsAFullRankMatrix) {
    Eigen::MatrixXd a(2, 2);
    a << 4.0, 1.0, 2.0, 3.0;
    const auto p = pseudo_inverse(a, 1e-12);
    ASSERT_TRUE(p.has_value());
    EXPECT_LT(((*p) * a - Eigen::MatrixXd::Identity(2, 2)).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(PseudoInverse, TheToleranceIsAbsolute) {
    // Singular values 1 and 1e-10: a relative threshold of 1e-12 would keep both, an absolute
    // tolerance of 1e-9 drops the small one.
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(2, 2);
    a(0, 0) = 1.0;
    a(1, 1) = 1e-10;
    const auto kept = pseudo_inverse(a, 1e-12);
    const auto dropped = pseudo_inverse(a, 1e-9);
    ASSERT_TRUE(kept.has_value() && dropped.has_value());
    // A kept singular value is inverted, 1 / 1e-10 = 1e10; a dropped one contributes 0, not a huge
    // number.
    EXPECT_DOUBLE_EQ((*kept)(1, 1), 1e10);
    EXPECT_EQ((*dropped)(1, 1), 0.0);
    EXPECT_DOUBLE_EQ((*dropped)(0, 0), 1.0);
}

TEST(PseudoInverse, RectangularShapesAreTransposed) {
    // All ones has rank one, so p * a is not the identity. The test uses a * p * a = a instead,
    // which holds at any rank.
    const Eigen::MatrixXd a = Eigen::MatrixXd::Ones(3, 2);
    const auto p = pseudo_inverse(a, 1e-12);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->rows(), 2);
    EXPECT_EQ(p->cols(), 3);
    EXPECT_LT(((a * *p * a) - a).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(PseudoInverse, NonFiniteEntriesFail) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Eigen::MatrixXd a = Eigen::MatrixXd::Identity(3, 3);
        a(1, 2) = bad;
        const auto p = pseudo_inverse(a, 1e-12);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), "the matrix has NaN or infinite entries");
    }
}

}  // namespace
}  // namespace tessal::linalg
