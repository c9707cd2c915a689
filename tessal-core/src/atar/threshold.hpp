#pragma once
// The threshold rules of transient removal: the spread of one window's packet coefficients (an
// inter-percentile range), the threshold derived from it, and the three ways of shrinking the
// coefficients above it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessal::atar {

enum class AtarMode : std::uint8_t { Soft = 0, Elim = 1, LinAtten = 2 };

// "soft", "elim", "linatten" or "lin_atten" in any letter case.
std::optional<AtarMode> parse_atar_mode(std::string_view name);

// |P(hi) - P(lo)| of the values, percentiles in percent (each clamped to [0, 100]) with linear
// interpolation between order statistics. Reorders the values: the order statistics are found by
// selection, the largest needed first. A NaN percentile gives NaN.
double inter_percentile_range(std::span<double> values, double lo_percent, double hi_percent);

// exp(ipr * (-beta * control_c) / (2 k2)) * k2, raised to k1 when k1 is larger.
double threshold(double ipr, double beta, double k1, double k2, double control_c);

// Shrinks every coefficient above theta in place: Elim zeroes it, LinAtten ramps it down to 0 at
// bf * theta, Soft bends it on a tanh curve from gf * theta towards theta. A NaN theta changes
// nothing (the rules would turn every coefficient into NaN).
void shrink(std::span<double> coefficients, AtarMode mode, double theta, double bf, double gf);

}  // namespace tessal::atar
