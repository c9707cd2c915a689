/*
 * These tests cover the restart policy and the sleep that shutdown can cut short. RestartState
 * takes times as arguments, so backoff, the failure window and the forgiving of long runs are
 * checked with made-up times and no waiting. Each recorded failure returns the delay before the
 * next start and updates both the consecutive count and the flooding flag. Tests that set the
 * shutdown flag or install handlers run in a child process, since both affect a whole process.
 */
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "restart_state.hpp"
#include "test_support.hpp"

namespace QuillonDesk::supervisor {
namespace {
using namespace std::chrono_literals;
using QuillonDesk::testing::run_in_child;

const Clock::time_point t0{};  // an injected clock: failures are recorded at chosen times

// The defaults of 20 failures in 180 seconds match how a default RestartConfig behaves in the
// tests below, so rows about delays need not mention the window.
RestartState state_with(std::uint64_t initial, std::uint64_t max, float factor, std::uint64_t limit = 20,
                        std::uint64_t window = 180) {
    return RestartState(config::RestartConfig{initial, max, factor, limit, window});
}

TEST(RestartState, DefaultBackoffWidensTheFloatFactor) {
    RestartState state(config::RestartConfig{});
    // Each delay is the initial one times a power of 1.7, cut to whole milliseconds: the sixth is
    // 14198.57, giving 14198. As a float, 1.7 is stored slightly too high, so the third stays just
    // above 2890 and is not cut to 2889. The eighth would be about 41033 and is capped at 30000.
    const std::vector<std::uint64_t> expected{1000, 1700, 2890, 4913, 8352, 14198, 24137, 30000, 30000, 30000};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Ten failures stay below the flood limit, so the 30000 values come from the cap alone.
        EXPECT_EQ(state.record_failure(t0 + std::chrono::seconds(i)).count(), expected[i]) << "failure " << i + 1;
        EXPECT_FALSE(state.flooding);
    }
    EXPECT_EQ(state.consecutive_failures, expected.size());
}

TEST(RestartState, DelayTableForOddFactorsAndLimits) {
    struct Row {
        const char* what;
        // Recording a failure changes the state, which is why the loop below takes rows by
        // non-const reference.
        RestartState state;
        std::vector<std::uint64_t> delays;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    // The first delay uses the factor to the power 0, which is 1 even for infinity, so odd factors
    // show from the second failure on. The maximum also caps the first delay: 1000 with a maximum
    // of 10 gives 10. In the last row 2^62 times 4 is 2^64, one past the largest value, and must
    // saturate because converting it to an integer would be undefined.
    std::vector<Row> rows{
        {"factor below 1 counts as 1", state_with(100, 800, 0.5f), {100, 100, 100, 100}},
        {"NaN factor counts as 1", state_with(100, 800, nan), {100, 100, 100}},
        {"negative factor counts as 1", state_with(100, 800, -3.0f), {100, 100}},
        {"infinite factor", state_with(100, 800, inf), {100, 800, 800}},
        {"0 x inf is NaN, which gives the maximum", state_with(0, 800, inf), {0, 800, 800}},
        {"maximum below the initial delay", state_with(1000, 10, 2.0f), {10, 10}},
        {"zero maximum", state_with(1000, 0, 2.0f), {0, 0}},
        {"factor 2", state_with(50, 800, 2.0f), {50, 100, 200, 400, 800, 800}},
        {"huge values saturate", state_with(u64max, u64max, 2.0f), {u64max, u64max}},
        {"beyond the unsigned range", state_with(1ull << 62, u64max, 4.0f), {1ull << 62, u64max, u64max}},
    };
    for (auto& row : rows) {
        for (std::size_t i = 0; i < row.delays.size(); ++i)
            EXPECT_EQ(row.state.record_failure(t0 + std::chrono::seconds(i)).count(), row.delays[i])
                << row.what << ", failure " << i + 1;
    }
}

TEST(RestartState, TwentiethFailureInTheWindowFloods) {
    RestartState state(config::RestartConfig{});
    // Nineteen failures are still allowed; reaching the limit of 20, not passing it, starts the
    // flood.
    for (int i = 0; i < 19; ++i) {
        state.record_failure(t0 + std::chrono::seconds(i));
        EXPECT_FALSE(state.flooding);
    }
    EXPECT_EQ(state.record_failure(t0 + 19s).count(), 30000u);
    EXPECT_TRUE(state.flooding);
    state.reset();  // a long run forgives the count but not the window
    // With the count back at 1 the plain backoff would be 1000 ms, so 30000 shows that flooding by
    // itself forces the maximum.
    EXPECT_EQ(state.record_failure(t0 + 20s).count(), 30000u);
    EXPECT_TRUE(state.flooding);
    EXPECT_EQ(state.consecutive_failures, 1u);
}

TEST(RestartState, WindowKeepsATimeExactlyWindowSecondsOld) {
    // Leaves 19 failures, one at 0 s and 18 from 100 s to 117 s, so the next one decides whether
    // the oldest still counts.
    const auto fill = [](RestartState& state) {
        state.record_failure(t0);
        for (int i = 0; i < 18; ++i) state.record_failure(t0 + 100s + std::chrono::seconds(i));
    };
    RestartState exact(config::RestartConfig{});
    fill(exact);
    // The oldest failure is exactly 180 s old and stays, making 20. One millisecond later, in the
    // second half, it is dropped and 19 remain.
    exact.record_failure(t0 + 180s);
    EXPECT_TRUE(exact.flooding);
    EXPECT_EQ(exact.failures.size(), 20u);

    RestartState later(config::RestartConfig{});
    fill(later);
    later.record_failure(t0 + 180s + 1ms);
    EXPECT_FALSE(later.flooding);
    EXPECT_EQ(later.failures.size(), 19u);
}

TEST(RestartState, ZeroWindowKeepsOnlyTheFailureJustRecorded) {
    RestartState state = state_with(10, 100, 1.0f, 2, 0);
    state.record_failure(t0);
    state.record_failure(t0);  // same instant: age 0 is not more than 0 s
    EXPECT_TRUE(state.flooding);
    state.record_failure(t0 + 1ms);
    EXPECT_EQ(state.failures.size(), 1u);
    // The flag is worked out anew with each failure, so a flood ends once old failures leave the
    // window.
    EXPECT_FALSE(state.flooding);
}

TEST(RestartState, ConsecutiveFailuresSaturate) {
    // The huge limit rules out flooding, so the delay of 5 must come from the backoff cap, even
    // with an exponent in the billions.
    RestartState state = state_with(1, 5, 2.0f, std::numeric_limits<std::uint64_t>::max());
    state.consecutive_failures = std::numeric_limits<std::uint32_t>::max() - 1;
    EXPECT_EQ(state.record_failure(t0).count(), 5u);
    EXPECT_EQ(state.record_failure(t0).count(), 5u);
    // Wrapping round to 0 would make the backoff start over from its shortest delay.
    EXPECT_EQ(state.consecutive_failures, std::numeric_limits<std::uint32_t>::max());
}

TEST(RestartState, RunOfThirtyWholeSecondsForgivesTheCountButNotAFlood) {
    using namespace std::chrono;
    struct Row {
        Clock::duration run;
        std::uint64_t limit;  // max_restarts_in_window
        std::uint32_t consecutive;
        std::uint64_t delay;
    };
    // Three earlier short runs; the fourth exit comes after `run`. Delays: 100 x 2^(count - 1), at most 10000.
    const std::vector<Row> rows{
        {29900ms, 20, 4, 800},  // 29.9 s counts as 29 whole seconds
        {29999999us, 20, 4, 800}, {30s, 20, 1, 100},
        {3600s, 20, 1, 100},      {30s, 4, 1, 10000},  // the count starts again, the window still floods
    };
    for (const auto& row : rows) {
        RestartState state = state_with(100, 10000, 2.0f, row.limit);
        Clock::time_point started = t0;
        // Three runs of one second, started two seconds apart, record failures at 1, 3 and 5 s.
        // The fourth run starts at 6 s. If it is short, the count becomes 4 and the delay 100 x
        // 2^3 = 800. After 30 s the count is cleared before the exit is recorded, so it reads 1.
        // With a limit of 4, all four exits lie within 180 s and the delay jumps to the maximum.
        for (int i = 0; i < 3; ++i) {
            state.record_exit(started, started + 1s);
            started += 2s;
        }
        EXPECT_EQ(state.record_exit(started, started + row.run).count(), row.delay) << row.run.count();
        EXPECT_EQ(state.consecutive_failures, row.consecutive) << row.run.count();
        EXPECT_EQ(state.flooding, row.limit == 4);
    }
}

// Runs in the test process itself, so it relies on the other tests setting the shutdown flag only
// in children.
TEST(SleepInterruptible, ZeroDelayCompletesAtOnce) { EXPECT_EQ(sleep_interruptible(0ms), Sleep::Completed); }

TEST(SleepInterruptible, ReturnsWithinOneSliceOfSigterm) {
    const auto run = run_in_child([] {
        // Must come before the thread starts, or SIGTERM would simply end the child.
        install_shutdown_handlers();
        std::thread signaller([] {
            std::this_thread::sleep_for(100ms);
            ::kill(::getpid(), SIGTERM);
        });
        const auto start = Clock::now();
        // The signal may be handled on either thread, so this sleep cannot count on being woken by
        // it and has to look at the flag between slices.
        const Sleep result = sleep_interruptible(30s);
        const auto waited = Clock::now() - start;
        signaller.join();
        if (result != Sleep::Interrupted) return 2;
        // The signal came after 100 ms; one slice is 250 ms. The bound is loose on purpose: a busy machine.
        return waited < 100ms + 250ms + 1500ms ? 0 : 3;
    });
    EXPECT_EQ(run.exit_code, 0);
}

TEST(SleepInterruptible, FlagAlreadySetInterruptsEvenAZeroDelay) {
    const auto run = run_in_child([] {
        SHUTDOWN.store(true);
        // The largest delay must not overflow the deadline arithmetic.
        const bool zero = sleep_interruptible(0ms) == Sleep::Interrupted;
        // Returning at all shows that the flag is looked at before any waiting is done.
        const bool huge = sleep_interruptible(Millis::max()) == Sleep::Interrupted;
        return zero && huge ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0);
}

TEST(ShutdownHandlers, FailedSigtermInstallIsLoggedAndSigintStillInstalled) {
    QuillonDesk::testing::TempDir cache;
    const auto run = run_in_child([&] {
        ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        ::unsetenv(logging::kFilterVariable);
        logging::init();
        // Static, so that the lambda can use it without a capture and remain convertible to a
        // plain function pointer.
        static std::vector<int> calls;
        install_shutdown_handlers([](int signal, const struct sigaction* action, struct sigaction* old) {
            calls.push_back(signal);
            if (signal == SIGTERM) {
                // This value ends up in the warning as "Invalid argument (os error 22)", so errno
                // has to be read before another call can change it.
                errno = EINVAL;
                return -1;
            }
            // SIGINT goes to the real call; without a working handler the raise below would end
            // the child and its exit code would not be 0.
            return ::sigaction(signal, action, old);
        });
        ::raise(SIGINT);  // handled: sets the flag instead of ending the process
        // The list also fixes the order and shows that the failed SIGTERM install was neither
        // retried nor allowed to stop the second one.
        return calls == std::vector<int>{SIGTERM, SIGINT} && SHUTDOWN.load() ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find("WARN  QuillonDesk::supervisor] failed to install shutdown handler for signal 15: "
                           "Invalid argument (os error 22)\n"),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace QuillonDesk::supervisor
