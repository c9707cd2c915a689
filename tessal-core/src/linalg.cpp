/*
 * Inverts a matrix through its singular value decomposition, passing failures back as text instead
 * of throwing.
 */
#include "linalg.hpp"

namespace tessal::linalg {

Expected<Eigen::MatrixXd, std::string> pseudo_inverse(const Eigen::MatrixXd& a, double tolerance) {
    // Nothing to decompose, but the result still has the transposed shape: a 0 x 3 input gives 3 x
    // 0.
    if (a.size() == 0) return Eigen::MatrixXd::Zero(a.cols(), a.rows());
    // JacobiSVD checks its input for NaN and infinities first and reports them through info().
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) {
        return Unexpected(std::string(svd.info() == Eigen::InvalidInput
                                          ? "the matrix has NaN or infinite entries"
                                          : "the singular value decomposition did not converge"));
    }
    Eigen::VectorXd inverted = svd.singularValues();
    for (Eigen::Index i = 0; i < inverted.size(); ++i) {
        // The strict comparison keeps a zero from being divided even at tolerance 0. With
        // tolerance 0.001, 4 becomes 0.25 and 0.0005 becomes 0.
        inverted[i] = inverted[i] > tolerance ? 1.0 / inverted[i] : 0.0;
    }
    return Eigen::MatrixXd(svd.matrixV() * inverted.asDiagonal() * svd.matrixU().transpose());
}

}  // namespace tessal::linalg
