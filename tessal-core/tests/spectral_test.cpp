/*
 * Checks the FFT plans and the Welch spectra against a transform computed by definition, values
 * known in closed form, and repeated runs. Plans transform a buffer in place and are tied to one
 * length and direction; windows and plans for Welch are also kept in caches keyed by length.
 * Several tests demand exact equality rather than a tolerance, because a fresh plan, a reused
 * workspace or a concurrent caller must not change the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dsp/fft.hpp"
#include "dsp/spectral.hpp"

namespace tessal::dsp {
namespace {

using fft::Complex;

// A fixed seed repeats the same sequence within a run. The standard does not fix the algorithm of
// normal_distribution, so tests should compute what they expect from this data instead of storing
// numbers.
std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(n);
    for (double& v : x) v = normal(gen);
    return x;
}

// The transform by its definition, in long double.
std::vector<Complex> direct_dft(const std::vector<Complex>& x, int sign) {
    const std::size_t n = x.size();
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<long double> sum = 0;
        for (std::size_t t = 0; t < n; ++t) {
            // The transform has period n in k * t, so the product is reduced first to keep the
            // angle within one turn and its rounding error small. For n = 1000 and k = t = 999,
            // 998001 becomes 1.
            const long double angle = sign * 2.0L * std::numbers::pi_v<long double> *
                                      static_cast<long double>((k * t) % n) / static_cast<long double>(n);
            sum += std::complex<long double>(x[t].real(), x[t].imag()) *
                   std::complex<long double>(std::cos(angle), std::sin(angle));
        }
        out[k] = Complex(static_cast<double>(sum.real()), static_cast<double>(sum.imag()));
    }
    return out;
}

TEST(Fft, PlansComputeTheUnnormalisedTransforms) {
    // The lengths cover the trivial case, a power of two, primes and a composite number.
    for (std::size_t n : {1u, 2u, 7u, 64u, 97u, 1000u}) {
        auto re = noise(n, 1), im = noise(n, 2);
        fft::ComplexBuffer buffer(n);
        std::vector<Complex> x(n);
        // Execution overwrites the buffer, so x keeps the input for the direct transform and for
        // the check after the round trip.
        for (std::size_t t = 0; t < n; ++t) buffer[t] = x[t] = Complex(re[t], im[t]);
        const fft::Plan forward(n, fft::Direction::Forward);
        const fft::Plan inverse(n, fft::Direction::Inverse);
        forward.execute(buffer);
        const auto expected = direct_dft(x, -1);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(buffer[k].real(), expected[k].real(), 1e-12 * static_cast<double>(n)) << n;
            EXPECT_NEAR(buffer[k].imag(), expected[k].imag(), 1e-12 * static_cast<double>(n)) << n;
        }
        inverse.execute(buffer);  // no normalisation: n times the input
        for (std::size_t t = 0; t < n; ++t) {
            EXPECT_NEAR(buffer[t].real(), static_cast<double>(n) * x[t].real(), 1e-11 * static_cast<double>(n));
        }
    }
}

TEST(Fft, PlansRefuseBuffersTheyWereNotMadeFor) {
    const fft::Plan plan(8, fft::Direction::Forward);
    fft::ComplexBuffer short_buffer(7);
    // std::invalid_argument derives from std::logic_error, so this check would accept either type,
    // while the one for length zero accepts only the narrower.
    EXPECT_THROW(plan.execute(short_buffer), std::logic_error);
    EXPECT_THROW(fft::Plan(0, fft::Direction::Forward), std::invalid_argument);
}

TEST(Fft, PlanningNestsUnderAHeldPlannerLock) {
    // A cache makes and drops plans while it holds the lock; on the same thread that must not deadlock.
    fft::PlannerLock lock;
    fft::Plan made(16, fft::Direction::Forward);
    // Locals are destroyed in reverse order, so both the moved plan and the emptied one go while
    // the lock is still held.
    fft::Plan moved = std::move(made);
    { fft::Plan dropped(12, fft::Direction::Inverse); }
    EXPECT_EQ(moved.size(), 16u);
}

TEST(Fft, PerCallPlansOnManyThreadsGiveTheSameBits) {
    const auto x = noise(360, 3);
    auto transform = [&] {
        // Each call makes and drops its own plan, so planning on one thread overlaps with planning
        // and execution on others.
        const fft::Plan plan(x.size(), fft::Direction::Forward);
        fft::ComplexBuffer buffer(x.begin(), x.end());
        plan.execute(buffer);
        return std::vector<Complex>(buffer.begin(), buffer.end());
    };
    const auto expected = transform();
    std::vector<std::vector<Complex>> results(12);
    std::vector<std::thread> threads;
    threads.reserve(results.size());
    // Each thread writes only its own element, and the vector is never resized while they run, so
    // the results need no lock.
    for (auto& r : results) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) r = transform();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(Spectral, HannWindowsArePeriodicAndCached) {
    // The periodic formula gives 0 at index 0, which would leave a window of length 1 with a sum
    // of zero; it is 1 instead.
    const auto one = HannWindowCache::get(1);
    EXPECT_EQ(one->window, std::vector<double>{1.0});
    EXPECT_EQ(one->sum, 1.0);
    const auto w = HannWindowCache::get(8);
    // This compares the handles, so the second call has to return the cached window and not an
    // equal copy.
    EXPECT_EQ(w, HannWindowCache::get(8));
    ASSERT_EQ(w->window.size(), 8u);
    EXPECT_EQ(w->window[0], 0.0);
    EXPECT_EQ(w->window[4], 1.0);
    EXPECT_DOUBLE_EQ(w->window[2], 0.5);
    EXPECT_DOUBLE_EQ(w->sum, 4.0);     // n/2 for the periodic window
    EXPECT_DOUBLE_EQ(w->sum_sq, 3.0);  // 3n/8
    EXPECT_EQ(FftPlanCache::forward(8), FftPlanCache::forward(8));
    EXPECT_NE(FftPlanCache::forward(8), FftPlanCache::forward(9));
}

TEST(Spectral, ToneAtABinGivesItsMeanSquareInSpectrumScaling) {
    const std::size_t n = 256;
    std::vector<double> x(4 * n);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The tone makes 32 whole cycles per segment of 256 and so falls exactly on bin 32. A Hann
        // window spreads such a tone only to the bins next to it, which is why bin 10 stays at
        // zero.
        x[i] = 3.0 * std::sin(2.0 * std::numbers::pi * 32.0 * static_cast<double>(i) / static_cast<double>(n));
    }
    const auto s = welch_psd(x, WelchParams{n, std::nullopt, DetrendMode::Constant, PsdScaling::Spectrum}, 1.0);
    EXPECT_NEAR(s.psd[32], 4.5, 1e-12);  // amplitude^2 / 2
    EXPECT_NEAR(s.psd[10], 0.0, 1e-20);
}

TEST(Spectral, AReusedWorkspaceGivesTheBitsOfAFreshOne) {
    WelchWorkspace workspace;
    std::vector<double> freqs = {1.0, 2.0, 3.0}, psd(1000, 7.0);  // emptied before they are filled
    const WelchParams params{128, std::nullopt, DetrendMode::Constant, PsdScaling::Density};
    // The lengths rise and fall around the segment length of 128, so leftovers of a longer run
    // would show in a shorter one.
    for (std::size_t length : {5000u, 300u, 100u, 2000u, 129u}) {
        const auto x = noise(length, static_cast<unsigned>(length));
        welch_psd_into(x, params, workspace, freqs, psd, 250.0);
        const auto fresh = welch_psd(x, params, 250.0);
        EXPECT_EQ(freqs, fresh.freqs);
        EXPECT_EQ(psd, fresh.psd);
        // Input shorter than the segment shrinks it: 100 samples give 51 bins, the other lengths
        // 65.
        EXPECT_EQ(psd.size(), std::min<std::size_t>(length, 128) / 2 + 1);
    }
    // A zero segment length and an empty input must both clear the outputs, which still hold the
    // previous spectrum.
    welch_psd_into(noise(10, 1), WelchParams{0}, workspace, freqs, psd, 250.0);
    EXPECT_TRUE(freqs.empty() && psd.empty());
    welch_psd_into({}, params, workspace, freqs, psd, 250.0);
    EXPECT_TRUE(freqs.empty() && psd.empty());
}

TEST(Spectral, ConcurrentCallsOnNewLengthsGiveTheBitsOfSequentialOnes) {
    // Lengths no other test uses, so the threads meet empty cache entries together.
    const std::vector<std::uint64_t> lengths = {1201, 1202, 1203, 1301, 1999, 2001, 1400, 1777};
    const auto x = noise(20000, 9);
    std::vector<std::vector<WelchSpectrum>> results(16);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < results.size(); ++k) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, k] {
            WelchWorkspace workspace;
            for (std::size_t i = 0; i < lengths.size(); ++i) {
                // Each thread starts at another place in the list. With 16 threads and 8 lengths,
                // threads k and k + 8 ask in the same order and compete for the same new entries.
                const std::uint64_t n = lengths[(i + k) % lengths.size()];
                WelchSpectrum s;
                welch_psd_into(x, WelchParams{n}, workspace, s.freqs, s.psd, 500.0);
                results[k].push_back(std::move(s));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t k = 0; k < results.size(); ++k) {
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            // The same rotation as in the threads, so entry i is compared with the length it was
            // made for.
            const auto sequential = welch_psd(x, WelchParams{lengths[(i + k) % lengths.size()]}, 500.0);
            EXPECT_EQ(results[k][i].psd, sequential.psd);
            EXPECT_EQ(results[k][i].freqs, sequential.freqs);
        }
    }
}

TEST(Spectral, BandIntegration) {
    const std::vector<double> f = {0.0, 1.0, 2.0, 3.0}, p = {1.0, 2.0, 4.0, 8.0};
    // Trapezoids between neighbouring points: (1 + 2) / 2, (2 + 4) / 2 and (4 + 8) / 2, 10.5 in
    // all.
    EXPECT_EQ(integrate_band(f, p, 0.0, 3.0), 1.5 + 3.0 + 6.0);
    EXPECT_EQ(integrate_band(f, p, 1.0, 1.0), 0.0);
    // Frequencies and powers of different lengths give 0 instead of a read past the shorter one.
    EXPECT_EQ(integrate_band(f, std::vector<double>{1.0}, 0.0, 3.0), 0.0);
    EXPECT_EQ(bandpower(noise(100, 4), 0.0, 1.0, 40.0), 0.0);
}

}  // namespace
}  // namespace tessal::dsp
