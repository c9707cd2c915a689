#pragma once
// Dense linear algebra shared by the spline interpolation and ICA.

#include <string>

#include <Eigen/Dense>

#include "result.hpp"

namespace tessal::linalg {

// The pseudo-inverse from a singular value decomposition, inverting the singular values greater
// than `tolerance` and taking the others as zero. The tolerance is absolute: Eigen's own rank
// thresholds are relative to the largest singular value. A decomposition that cannot be computed
// (a matrix with NaN or infinite entries) fails with a text saying so.
Expected<Eigen::MatrixXd, std::string> pseudo_inverse(const Eigen::MatrixXd& a, double tolerance);

}  // namespace tessal::linalg
