#pragma once
// Slepian tapers (discrete prolate spheroidal sequences) with time-bandwidth product 4, for
// multitaper spectrum estimates.

#include <cstddef>
#include <vector>

namespace tessal::dsp {

// Taper k belongs to the k-th largest eigenvalue (k = 0 is the most concentrated).
using TaperSet = std::vector<std::vector<double>>;

// The tapers of length n: min(n + 1, 8) of them, computed at length n + 1 and cut to n without being
// normalised again (so each has a norm slightly below 1). Below n = 2, eight tapers [1.0].
// Even tapers sum to a positive value; the first large entry of an odd taper is positive.
// The same n always gives the same bits.
TaperSet dpss_tapers(std::size_t n);

}  // namespace tessal::dsp
