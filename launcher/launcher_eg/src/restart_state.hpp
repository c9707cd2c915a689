#pragma once
// The supervisor's shutdown flag, the wait it cuts short, and the restart bookkeeping of one child.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>

#include "config.hpp"

namespace QuillonDesk::supervisor {

using Clock = std::chrono::steady_clock;
// Whole milliseconds over the full unsigned 64-bit range, as the back-off is defined.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// Set by SIGTERM and SIGINT; never reset.
extern std::atomic<bool> SHUTDOWN;

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
// Installs the handlers of SIGTERM, then SIGINT; a failure is logged and the other one still installed.
void install_shutdown_handlers(SigactionFn install = ::sigaction);

// One uninterrupted wait (a pause of the monitor loop or between probes); 0 does not sleep.
void pause_ms(std::uint64_t ms);

enum class Sleep { Completed, Interrupted };
// Waits in slices of at most 250 ms, testing the shutdown flag before each slice and after the last.
Sleep sleep_interruptible(Millis delay);

class RestartState {
public:
    explicit RestartState(const config::RestartConfig& settings);

    // Records one failure at `now` and returns the back-off before the next start.
    Millis record_failure(Clock::time_point now);
    // Records the exit, noticed at `now`, of a child started at `started`: a run of 30 whole seconds or more
    // first forgives the consecutive failures (not the flood window), so the count is 1 afterwards.
    Millis record_exit(Clock::time_point started, Clock::time_point now);
    // A long enough run forgives the child's history.
    void reset() {
        consecutive_failures = 0;
        flooding = false;
    }

    std::deque<Clock::time_point> failures;
    std::uint64_t initial_delay_ms;
    std::uint64_t max_delay_ms;
    std::uint64_t max_restarts_in_window;
    std::uint64_t window_secs;
    float backoff_factor;
    std::uint32_t consecutive_failures = 0;
    bool flooding = false;
};

// The error record of a restart flood of `child`, naming the configured limits (not a measured count).
void log_restart_flood(std::string_view child, const RestartState& state);

// `now + delay`, or the end of the clock's range when that does not fit.
Clock::time_point saturating_deadline(Clock::time_point now, Millis delay);

}  // namespace QuillonDesk::supervisor
