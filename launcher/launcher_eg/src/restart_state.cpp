/*
 * Decides how long to wait before a failed child is started again, and lets a shutdown signal cut
 * that wait short. record_exit() may first forgive earlier failures, then record_failure() updates
 * the count and the time window and returns a delay for sleep_interruptible(). The signal handler
 * only sets the shared SHUTDOWN flag, which the sliced sleep tests. Out-of-range numbers are
 * clamped rather than allowed to wrap.
 */
#include "restart_state.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include "logging.hpp"

namespace QuillonDesk::supervisor {

std::atomic<bool> SHUTDOWN{false};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// A store to a lock-free atomic is one of the few things a signal handler may do, so logging and
// cleanup are left to the code that reads the flag.
void on_shutdown_signal(int) { SHUTDOWN.store(true); }

constexpr auto kSlice = std::chrono::milliseconds(250);
constexpr auto kForgivingRun = std::chrono::seconds(30);

// Integer power by repeated squaring, as the back-off is defined.
double integer_power(double base, std::uint32_t exponent) {
    double result = 1.0;
    while (exponent != 0) {
        // Each set bit of the exponent multiplies in the current square: for 2 to the power 5
        // (binary 101) the result takes 2, skips 4, then takes 16, giving 32.
        if ((exponent & 1u) != 0) result *= base;
        exponent >>= 1;
        if (exponent != 0) base *= base;
    }
    return result;
}

// Truncation toward zero, saturating at both ends of the unsigned 64-bit range.
std::uint64_t saturating_ms(double value) {
    if (!(value > 0.0)) return 0;  // negative, zero or NaN
    // The constant is 2^64, the first value that no longer fits; converting it or anything larger
    // would be undefined behaviour.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void install_shutdown_handlers(SigactionFn install) {
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction action {};
        action.sa_handler = on_shutdown_signal;
        sigemptyset(&action.sa_mask);
        // Interrupted system calls that support it are resumed, so a shutdown is noticed through
        // the flag rather than through EINTR.
        action.sa_flags = SA_RESTART;
        if (install(signal, &action, nullptr) != 0)
            logging::log(logging::Level::Warn, logging::kSupervisor,
                         "failed to install shutdown handler for signal {}: {}", signal, Error::system(errno).outer());
    }
}

void log_restart_flood(std::string_view child, const RestartState& state) {
    logging::log(logging::Level::Error, logging::kSupervisor,
                 "{} restart flood detected ({} restarts in {}s); continuing with max backoff", child,
                 state.max_restarts_in_window, state.window_secs);
}

Clock::time_point saturating_deadline(Clock::time_point now, Millis delay) {
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
    // Comparing with the remaining room before adding avoids signed overflow in the clock's
    // representation.
    if (room <= 0 || delay.count() >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(delay.count()));
}

void pause_ms(std::uint64_t ms) {
    if (ms == 0) return;
    constexpr std::uint64_t kLongest = 1ull << 40;  // some 35 years: beyond that the sleep call would overflow
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest))));
}

Sleep sleep_interruptible(Millis delay) {
    const Clock::time_point deadline = saturating_deadline(Clock::now(), delay);
    for (;;) {
        // The flag is tested before the deadline, so a shutdown is reported as Interrupted even
        // when the delay has also run out.
        if (SHUTDOWN.load()) return Sleep::Interrupted;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Sleep::Completed;
        // sleep_for continues after a signal, so the slice length bounds the reaction to a
        // shutdown to about 250 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSlice));
    }
}

RestartState::RestartState(const config::RestartConfig& settings)
    : initial_delay_ms(settings.initial_delay_ms),
      max_delay_ms(settings.max_delay_ms),
      max_restarts_in_window(settings.max_restarts_in_window),
      window_secs(settings.window_secs),
      backoff_factor(settings.backoff_factor) {}

Millis RestartState::record_failure(Clock::time_point now) {
    // The count stops at its maximum; wrapping to 0 would make the exponent below wrap as well.
    if (consecutive_failures != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
    failures.push_back(now);

    // A window too long for the clock never lets a failure age out.
    constexpr auto max_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
    if (window_secs < max_secs) {
        // Failures are appended in time order, so dropping from the front removes the oldest. One
        // exactly as old as the window still counts.
        const auto window = std::chrono::seconds(static_cast<std::int64_t>(window_secs));
        while (failures.size() > 1 && now - failures.front() > window) failures.pop_front();
    }
    // The failure just added is included: with a limit of 5, the fifth one inside the window
    // already counts as a flood.
    flooding = failures.size() >= max_restarts_in_window;

    if (flooding) return Millis(max_delay_ms);
    const double factor = std::fmax(static_cast<double>(backoff_factor), 1.0);  // NaN counts as 1.0
    // The first failure has exponent 0 and waits the initial delay. With 500 ms, factor 2 and a
    // maximum of 10000 ms, failures one to three wait 500, 1000 and 2000 ms, and the sixth is cut
    // from 16000 to 10000 ms.
    const double scaled = static_cast<double>(initial_delay_ms) * integer_power(factor, consecutive_failures - 1);
    const double delay = std::fmin(scaled, static_cast<double>(max_delay_ms));  // a NaN product gives the maximum
    return Millis(saturating_ms(delay));
}

Millis RestartState::record_exit(Clock::time_point started, Clock::time_point now) {
    // The cast drops fractions, so a run of 29.9 s is not forgiven. The reset comes first so that
    // this exit is counted as failure number one.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - started) >= kForgivingRun) reset();
    return record_failure(now);
}

}  // namespace QuillonDesk::supervisor
