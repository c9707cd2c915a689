/*
 * Spawns the backend and turns its start-up into one of three outcomes: ready, shutdown requested
 * or frontend gone. start_backend runs the attempts, await_reply polls a single attempt, and probe
 * sends one request on a fresh socket. A failed attempt ends its child, waits for the delay that
 * RestartState returns and starts again. Shutdown and frontend exit surface from await_reply as
 * plain errors, so start_backend tests both conditions again before it counts a failure. Errors in
 * spawning the backend or polling the frontend are returned to the caller and not retried.
 */
#include "health.hpp"

#include <zmq.h>

#include <cerrno>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace QuillonDesk::supervisor {
using logging::Level;
using logging::log;

namespace {

// The first 10 pauses of an attempt last 50 ms each, about half a second of quick polling on top
// of the probes' own time; then poll_interval_ms applies.
constexpr std::uint32_t kFastProbes = 10;
constexpr std::uint64_t kFastPauseMs = 50;

// Callers build this in their return expression, which runs before their Socket is destroyed, so
// zmq_close cannot replace the errno being reported.
Error zmq_error(std::string_view what) {
    return Error(fmt::format("{} (zmq errno {})", zmq_strerror(zmq_errno()), zmq_errno())).context(std::string(what));
}

// One ZeroMQ context per readiness attempt; its I/O thread ends with it, so forks happen single-threaded.
class Context {
public:
    Context() : handle_(zmq_ctx_new()) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { close(); }
    void* get() const { return handle_; }
    void close() {
        if (handle_ == nullptr) return;
        // zmq_ctx_term blocks until the context's sockets are closed and can be broken off by a
        // signal; on EINTR the context still exists, so the call is repeated.
        while (zmq_ctx_term(handle_) != 0 && zmq_errno() == EINTR) {
        }
        handle_ = nullptr;
    }

private:
    void* handle_;
};

class Socket {
public:
    explicit Socket(void* handle) : handle_(handle) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (handle_ != nullptr) zmq_close(handle_);
    }
    void* get() const { return handle_; }

private:
    void* handle_;
};

// Dividing the limit first keeps the multiplication from wrapping: 30 gives 30000 ms, while a
// count above max / 1000 becomes Millis::max().
Millis seconds(std::uint64_t secs) {
    return secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? Millis::max() : Millis(secs * 1000);
}

ReadinessOutcome outcome(ReadinessOutcome::Kind kind) { return ReadinessOutcome{kind, std::nullopt}; }

// Whether the frontend given (if any) has exited.
Result<bool> frontend_exited(process::ChildGuard* frontend) {
    // Without a frontend to watch, the answer is "not exited", so callers need no null check of
    // their own.
    if (frontend == nullptr) return false;
    auto status = frontend->try_wait();
    if (!status) return std::move(status).error();
    return status.value().has_value();
}

// The probe loop of one attempt, on the attempt's own context: nothing once the backend has answered,
// else why the attempt failed.
std::optional<Error> await_reply(const config::Config& config, process::Child& child, const std::string& endpoint,
                                 process::ChildGuard* frontend) {
    // The clock starts before the first probe but is read only after a failed one. Even a timeout
    // of 0 therefore allows one probe, and an attempt can overrun its deadline by the length of a
    // probe.
    const Clock::time_point deadline = saturating_deadline(Clock::now(), seconds(config.health.startup_timeout_secs));
    Context context;
    for (std::uint32_t probes = 0;;) {
        // Polling the child before probing reports a backend that died early with its exit status
        // at once, instead of waiting out the whole timeout.
        auto status = child.try_wait();
        if (!status)
            return std::move(status).error().context("failed to poll backend process while waiting for readiness");
        if (status.value())
            return Error(
                fmt::format("backend exited before becoming ready: {}", process::exit_status_display(*status.value())));
        if (SHUTDOWN.load()) return Error("shutdown requested while waiting for backend readiness");
        auto gone = frontend_exited(frontend);
        if (!gone) return std::move(gone).error();
        if (gone.value()) return Error("frontend exited while waiting for backend readiness");
        // A context that could not be created makes every probe fail, like a probe without a reply.
        if (context.get() != nullptr && probe(context.get(), endpoint, config.health.request_timeout_ms))
            return std::nullopt;
        if (Clock::now() >= deadline)
            return Error(fmt::format("backend did not become ready within {}s", config.health.startup_timeout_secs));
        pause_ms(probes < kFastProbes ? kFastPauseMs : config.health.poll_interval_ms);
        // Stops at the maximum: wrapping to 0 would bring the fast pauses back.
        if (probes != std::numeric_limits<std::uint32_t>::max()) ++probes;
    }
}

}  // namespace

const std::string& readiness_request() {
    // Built on the first call and reused by later probes; std::map iterates in key order, which
    // gives the sorted keys.
    static const std::string request = nlohmann::json(std::map<std::string, std::string>{
                                                          {"command", "commands"},
                                                          {"description", "get all possible commands"},
                                                          {"level", "info"},
                                                          {"message", ""},
                                                          {"source", "QuillonDesk"},
                                                      })
                                           .dump();
    return request;
}

Status probe(void* context, const std::string& endpoint, std::int32_t request_timeout_ms) {
    // A REQ socket must receive a reply before it may send again, so one whose reply timed out is
    // of no use for the next probe. Each probe opens its own.
    Socket socket(zmq_socket(context, ZMQ_REQ));
    if (socket.get() == nullptr) return zmq_error("failed to create zmq req socket");
    const int timeout = request_timeout_ms;
    // With linger 0, closing the socket drops an undelivered request; otherwise zmq_ctx_term could
    // block on it after the attempt.
    const int linger = 0;
    if (zmq_setsockopt(socket.get(), ZMQ_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return zmq_error("failed to set zmq receive timeout");
    if (zmq_setsockopt(socket.get(), ZMQ_SNDTIMEO, &timeout, sizeof timeout) != 0)
        return zmq_error("failed to set zmq send timeout");
    if (zmq_setsockopt(socket.get(), ZMQ_LINGER, &linger, sizeof linger) != 0)
        return zmq_error("failed to set zmq linger");
    // For TCP, connecting succeeds even while nobody listens, because ZeroMQ connects in the
    // background. A backend that is not up yet normally shows as a receive timeout instead.
    if (zmq_connect(socket.get(), endpoint.c_str()) != 0)
        return zmq_error(fmt::format("connect failed for {}", endpoint));
    const std::string& request = readiness_request();
    if (zmq_send(socket.get(), request.data(), request.size(), 0) < 0)
        return zmq_error(fmt::format("zmq send failed for {}", endpoint));
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    const int received = zmq_msg_recv(&reply, socket.get(), 0);
    zmq_msg_close(&reply);
    if (received < 0) return zmq_error(fmt::format("zmq recv timed out for {}", endpoint));
    return Ok{};  // any frame means ready; its content is not looked at
}

Result<ReadinessOutcome> start_backend(const config::Config& config, RestartState& state,
                                       const config::ResolvedProgram& backend, std::uint16_t port,
                                       process::ChildGuard* frontend) {
    using Kind = ReadinessOutcome::Kind;
    if (SHUTDOWN.load()) return outcome(Kind::Shutdown);

    // In this mode Ready means only that the process was spawned; there is no probe and no retry.
    if (!config.health.required) {
        auto exited = frontend_exited(frontend);
        if (!exited) return std::move(exited).error();
        if (exited.value()) return outcome(Kind::FrontendExited);
        auto child = process::spawn("backend", backend, config.logging);
        if (!child) return std::move(child).error();
        log(Level::Warn, logging::kSupervisor,
            "health.required=false; skipping backend readiness probe in this profile");
        return ReadinessOutcome{Kind::Ready, std::move(child).value()};
    }

    const std::string endpoint = fmt::format("tcp://127.0.0.1:{}", port);
    for (;;) {
        // Tested on every round, so no new backend is started for a frontend that has already
        // exited.
        auto exited = frontend_exited(frontend);
        if (!exited) return std::move(exited).error();
        if (exited.value()) return outcome(Kind::FrontendExited);
        auto spawned = process::spawn("backend", backend, config.logging);
        if (!spawned) return std::move(spawned).error();
        process::Child child = std::move(spawned).value();

        std::optional<Error> failure = await_reply(config, child, endpoint, frontend);
        if (!failure) {
            log(Level::Info, logging::kSupervisor, "backend is ready");
            return ReadinessOutcome{Kind::Ready, child};
        }

        log(Level::Warn, logging::kSupervisor, "backend readiness failed: {}", failure->outer());
        // The failed child is dealt with before anything else, so the returns below do not skip it
        // and the next round does not spawn beside it.
        process::terminate("backend", child);
        if (SHUTDOWN.load()) return outcome(Kind::Shutdown);
        auto gone = frontend_exited(frontend);
        if (!gone) return std::move(gone).error();
        if (gone.value()) return outcome(Kind::FrontendExited);

        // Reached only for genuine start-up failures, since shutdown and frontend exit returned
        // above. The call comes before `flooding` is read, so the flag is tested with this failure
        // recorded.
        const auto delay = state.record_failure(Clock::now());
        if (state.flooding) log_restart_flood("backend", state);
        log(Level::Warn, logging::kSupervisor, "retrying backend startup in {} ms", delay.count());
        // SHUTDOWN is read as well, so a request that did not interrupt the sleep still prevents
        // another spawn.
        if (sleep_interruptible(delay) == Sleep::Interrupted || SHUTDOWN.load()) return outcome(Kind::Shutdown);
    }
}

}  // namespace QuillonDesk::supervisor
