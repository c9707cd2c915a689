#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/slepian.hpp"

namespace tessal::dsp {
namespace {

// The reference tapers: SciPy's dpss from length 9 up (it refuses NW = 4 below that); below, the
// eigenvectors of the concentration matrix from SciPy's tridiagonal eigensolver, with the same
// length-n+1 construction, sign rules and cut. Written to stdout as float64, set after set.
constexpr const char* kReferenceScript = R"(
import sys
import numpy as np
from scipy.linalg import eigh_tridiagonal
from scipy.signal.windows import dpss

def small(n):
    m = n + 1
    k = min(m, 8)
    i = np.arange(m)
    d = ((m - 1 - 2 * i) * 0.5) ** 2 * np.cos(4.0 / m * 2 * np.pi)
    e = (m - (i[:-1] + 1)) * (i[:-1] + 1) * 0.5
    _, vectors = eigh_tridiagonal(d, e)
    tapers = vectors[:, ::-1][:, :k].T.copy()
    for j, t in enumerate(tapers):
        if j % 2 == 0:
            if t.sum() < 0:
                t *= -1
        else:
            large = t[t * t > max(1.0 / m, 1e-7)]
            if len(large) and large[0] < 0:
                t *= -1
    return tapers[:, :n]

out = sys.stdout.buffer
for n in map(int, sys.argv[1:]):
    tapers = dpss(n, 4, Kmax=8, sym=False) if n >= 9 else small(n)
    out.write(np.ascontiguousarray(tapers, dtype="<f8").tobytes())
)";

// Runs the reference for the lengths and returns one taper set per length.
std::vector<TaperSet> reference_tapers(const std::vector<std::size_t>& lengths) {
    std::string command = std::string(TESSAL_TEST_PYTHON) + " -c '" + kReferenceScript + "'";
    for (std::size_t n : lengths) {
        command += ' ';
        command += std::to_string(n);
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::vector<TaperSet> sets;
    for (std::size_t n : lengths) {
        const std::size_t k = std::min<std::size_t>(n + 1, 8);
        TaperSet set(k, std::vector<double>(n));
        for (auto& taper : set) {
            if (std::fread(taper.data(), sizeof(double), n, pipe) != n) {
                pclose(pipe);
                return {};
            }
        }
        sets.push_back(std::move(set));
    }
    return pclose(pipe) == 0 ? sets : std::vector<TaperSet>{};
}

double max_difference(const std::vector<double>& a, const std::vector<double>& b, double sign = 1.0) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - sign * b[i]));
    return worst;
}

TEST(Slepian, ShortLengthsGiveEightUnitTapers) {
    for (std::size_t n : {0u, 1u}) {
        const TaperSet set = dpss_tapers(n);
        ASSERT_EQ(set.size(), 8u);
        for (const auto& taper : set) EXPECT_EQ(taper, std::vector<double>{1.0});
    }
}

TEST(Slepian, TaperCountAndLength) {
    for (auto [n, k] : {std::pair<std::size_t, std::size_t>{2, 3}, {3, 4}, {6, 7}, {7, 8}, {8, 8}, {100, 8}}) {
        const TaperSet set = dpss_tapers(n);
        ASSERT_EQ(set.size(), k) << n;
        for (const auto& taper : set) EXPECT_EQ(taper.size(), n);
    }
}

// Every length from 2 to 64, then lengths up to the longest last segment at 500 Hz (5000 + 2500 - 1).
std::vector<std::size_t> reference_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 2; n <= 64; ++n) lengths.push_back(n);
    for (std::size_t n : {100u, 101u, 255u, 256u, 500u, 999u, 1000u, 2500u, 2501u, 3749u, 5000u, 6249u, 7499u}) {
        lengths.push_back(n);
    }
    return lengths;
}

TEST(Slepian, MatchTheReference) {
    const std::vector<std::size_t> lengths = reference_lengths();
    const std::vector<TaperSet> expected = reference_tapers(lengths);
    ASSERT_EQ(expected.size(), lengths.size()) << "the SciPy reference did not run";
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::size_t n = lengths[i];
        const TaperSet ours = dpss_tapers(n);
        ASSERT_EQ(ours.size(), expected[i].size()) << n;
        for (std::size_t k = 0; k < ours.size(); ++k) {
            // At length 8 the last taper alternates at exactly the sign threshold, so rounding
            // decides its sign: it is compared up to sign there.
            double err = max_difference(ours[k], expected[i][k]);
            if (n == 7 && k == 7) err = std::min(err, max_difference(ours[k], expected[i][k], -1.0));
            EXPECT_LT(err, 1e-11) << "n " << n << " taper " << k;
        }
    }
}

TEST(Slepian, SymmetricAndOrthonormalBeforeTheCut) {
    for (std::size_t n : {9u, 300u, 2500u}) {
        const TaperSet set = dpss_tapers(n);
        // On the computed length n + 1, even tapers are symmetric and odd ones antisymmetric: entry i
        // mirrors entry n - i, both kept for i = 1 .. n - 1, and the entry cut off is parity * entry 0.
        auto parity = [](std::size_t j) { return j % 2 == 0 ? 1.0 : -1.0; };
        for (std::size_t j = 0; j < set.size(); ++j) {
            for (std::size_t i = 1; i < n; ++i) {
                ASSERT_NEAR(set[j][i], parity(j) * set[j][n - i], 1e-12) << n << " " << j << " " << i;
            }
            double sum = 0.0;
            for (double x : set[j]) sum += x;
            if (j % 2 == 0) {
                EXPECT_GT(sum, 0.0);
            }
            for (std::size_t k = 0; k <= j; ++k) {
                double d = 0.0;
                for (std::size_t i = 0; i < n; ++i) d += set[j][i] * set[k][i];
                const double cut_off = parity(j) * parity(k) * set[j][0] * set[k][0];
                EXPECT_NEAR(d + cut_off, j == k ? 1.0 : 0.0, 1e-12) << n << " " << j << " " << k;
                if (j == k) {
                    EXPECT_LT(d, 1.0);
                }
            }
        }
    }
}

TEST(Slepian, SameLengthSameBits) {
    for (std::size_t n : {2u, 7u, 2500u}) EXPECT_EQ(dpss_tapers(n), dpss_tapers(n)) << n;
}

}  // namespace
}  // namespace tessal::dsp
