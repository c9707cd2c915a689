#pragma once
// Least-squares polynomial fits and their evaluation. Coefficients are lowest power first:
// p(x) = c_0 + c_1 x + ... + c_d x^d.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessal {

// The degree-d least-squares fit of y over x: normal equations with Gauss-Jordan elimination up to
// degree 3, Householder QR from degree 4. Nothing when the lengths differ, there are not more than d
// points, a value is not finite, or the system is (numerically) singular.
std::optional<std::vector<double>> fit_polynomial(std::span<const double> x, std::span<const double> y,
                                                  std::uint64_t degree);

// out = p(x) for every x of xs, by Horner's scheme started from 0.0 (so p(inf) is NaN even for a
// constant polynomial). out is emptied first.
void eval_polynomial(std::span<const double> coeffs, std::span<const double> xs, std::vector<double>& out);

}  // namespace tessal
