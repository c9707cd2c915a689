// The sampled kurtosis estimate gives the same weights on every instruction-set path: beyond 6000
// samples, for component counts below, on and off the vector widths, with one tile of rows and with
// many.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "infomax.hpp"
#include "simd/path.hpp"
#include "splitmix64.hpp"

namespace tessal {
namespace {

// Scores of mixed sub- and super-Gaussian sources: uniform values, and their cubes.
std::vector<double> scores(std::size_t n_samples, std::size_t n_components) {
    SplitMix64 stream(n_samples * 31 + n_components);
    std::vector<double> z(n_samples * n_components);
    for (std::size_t e = 0; e < z.size(); ++e) {
        const double v = 2.0 * stream.next_f64() - 1.0;
        z[e] = e % 2 == 0 ? v * 1.7 : v * v * v * 2.6;
    }
    return z;
}

TEST(InfomaxSampledKurtosis, PathsGiveTheSameBits) {
    struct Shape {
        std::size_t n_s, n_c;
        std::uint64_t max_iter;
    };
    const Shape shapes[] = {{6001, 2, 6}, {7003, 3, 4}, {6001, 4, 3}, {9001, 5, 3}, {6007, 9, 2}, {12001, 33, 1}};
    for (const Shape& s : shapes) {
        const std::vector<double> z = scores(s.n_s, s.n_c);
        std::vector<std::vector<double>> results;
        for (simd::Path path : {simd::Path::Sse2, simd::Path::Avx2}) {
            simd::ForcedPath forced(path);
            InfomaxTrace trace;
            const dense::RowMatrix r = infomax_iterate(z, s.n_s, s.n_c, s.max_iter, 97, &trace);
            ASSERT_GT(trace.kurtosis_estimates, 0U);
            results.emplace_back(r.data(), r.data() + r.size());
        }
        EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0)
            << s.n_s << " x " << s.n_c;
    }
}

}  // namespace
}  // namespace tessal
