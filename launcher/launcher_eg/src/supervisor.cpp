/*
 * Starts a backend and a frontend as child processes and keeps them running until a shutdown
 * signal arrives, the frontend ends for good or a step fails. supervise() picks a port, turns the
 * configuration into two programs that both name it, waits for the backend to be ready and only
 * then spawns the frontend. Its loop polls both children and restarts a dead one after the delay
 * taken from that child's RestartState. The port lives in the children's environments, so changing
 * it means rebuilding both programs and starting the frontend again.
 */
#include "supervisor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logging.hpp"
#include "process.hpp"
#include "text.hpp"

namespace QuillonDesk::supervisor {
using logging::Level;
using logging::log;

namespace {

// A picked port is not reserved, so a backend that keeps dying early may have lost it to another
// process; from the fifth failure in a row a new port is tried.
constexpr std::uint32_t kRepickAfterFailures = 5;

// Both environments name `port`; replace the whole struct rather than one member, or the two
// children stop agreeing.
struct Programs {
    config::ResolvedProgram backend;
    config::ResolvedProgram frontend;
    std::uint16_t port;
};

// The backend's setting decides for both: with 6000 configured there, 7000 for the frontend and
// 40001 picked, both get 6000. Without a valid backend value both get 40001.
Programs programs_for(const config::Config& config, std::uint16_t picked) {
    Programs p{{}, {}, effective_zmq_port(config.backend, picked)};
    p.backend = program_with_port(config.backend, p.port);
    p.frontend = frontend_program_with_port(config.frontend, p.port);
    return p;
}

}  // namespace

// "+8080" and "08080" both give 8080, while "", "+", "-1" and " 80" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value stays below 655360 and cannot wrap, however long
        // the text is.
        if (value > 65535) return std::nullopt;
    }
    // Nothing can be reached on port 0: the prober would retry for ever and the frontend get a dead port.
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> find_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::system(errno).context("bind 127.0.0.1:0 for free-port probe");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        // Saved first, because close() may overwrite errno.
        const int code = errno;
        ::close(fd);
        return Error::system(code).context("bind 127.0.0.1:0 for free-port probe");
    }
    // Binding to port 0 lets the kernel choose; getsockname() then tells which port it chose, in
    // network byte order.
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int code = errno;
        ::close(fd);
        return Error::system(code).context("read local_addr from probe listener");
    }
    ::close(fd);
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

config::ResolvedProgram program_with_port(const config::ResolvedProgram& program, std::uint16_t port) {
    // The configuration keeps its original environment, so a later re-pick starts from what was
    // configured and does not mistake an earlier pick for it.
    config::ResolvedProgram copy = program;
    // A configured valid port stays as written; anything else would leave the backend listening where the
    // probe and the frontend never look.
    const auto configured = copy.env.find(std::string(kPortVariable));
    if (configured == copy.env.end() || !parse_port(configured->second))
        copy.env.insert_or_assign(std::string(kPortVariable), fmt::format("{}", port));
    return copy;
}

config::ResolvedProgram frontend_program_with_port(const config::ResolvedProgram& program, std::uint16_t port) {
    config::ResolvedProgram copy = program;
    copy.env.insert_or_assign(std::string(kPortVariable), fmt::format("{}", port));
    return copy;
}

std::uint16_t effective_zmq_port(const config::ResolvedProgram& backend, std::uint16_t picked) {
    const auto configured = backend.env.find(std::string(kPortVariable));
    if (configured == backend.env.end()) return picked;
    if (auto port = parse_port(configured->second)) return *port;
    // A re-pick passes through here again, so a bad value is reported again with the new port.
    log(Level::Warn, logging::kSupervisor, "[backend.env] QLDESK_ZMQ_PORT={} is not a valid port; using pre-picked {}",
        text::quoted(configured->second), picked);
    return picked;
}

Result<int> supervise(const config::Config& config) {
    // Comes before the first child, so that a signal during the backend's startup already leads to
    // an orderly return.
    install_shutdown_handlers();
    RestartState backend_state(config.restart);
    RestartState frontend_state(config.restart);

    auto picked = find_free_port();
    if (!picked) return std::move(picked).error().context("pick free ZMQ port");
    Programs programs = programs_for(config, picked.value());
    log(Level::Info, logging::kSupervisor, "launcher: ZMQ port = {}", programs.port);

    // Declared in this order so that leaving stops the frontend before the backend.
    process::ChildGuard backend("backend");
    process::ChildGuard frontend("frontend");

    // There is no frontend to watch yet, hence the null; any outcome but Ready is then treated as
    // a shutdown and ends with code 0.
    auto first = start_backend(config, backend_state, programs.backend, programs.port, nullptr);
    if (!first) return std::move(first).error().context("failed to start backend at launcher startup");
    if (first.value().kind != ReadinessOutcome::Kind::Ready) {
        log(Level::Info, logging::kSupervisor, "shutdown signal received during backend startup");
        return 0;
    }
    backend.replace(*first.value().backend);
    // Taken after readiness, so the time spent starting up does not count as running time in
    // record_exit().
    Clock::time_point backend_started = Clock::now();

    auto spawned = process::spawn("frontend", programs.frontend, config.logging);
    if (!spawned) return std::move(spawned).error().context("failed to start frontend");
    frontend.replace(spawned.value());
    Clock::time_point frontend_started = Clock::now();

    for (;;) {  // one pass of the monitor loop
        // Set once a backend exit has been recorded and its delay waited out. It survives
        // `continue`, so a start that was put off neither counts the same exit twice nor waits for
        // it again.
        bool pending_restart = false;
        for (;;) {  // from the shutdown check, within the same pass
            if (SHUTDOWN.load()) {
                log(Level::Info, logging::kSupervisor, "shutdown signal received; terminating children");
                frontend.terminate();
                backend.terminate();
                return 0;
            }

            auto frontend_status = frontend.try_wait();
            if (!frontend_status) return std::move(frontend_status).error();
            if (const auto status = frontend_status.value()) {
                const bool clean = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
                // A frontend that exits with 0 ends the launcher even when restarting is enabled;
                // that setting covers crashes only.
                if (clean || !config.frontend_restart_on_crash) {
                    // The launcher passes on the frontend's exit code, so 3 stays 3; a frontend
                    // killed by a signal has none and gives 1.
                    const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
                    log(Level::Info, logging::kSupervisor, "frontend exited ({})",
                        process::exit_status_string(*status));
                    backend.terminate();
                    return code;
                }
                log(Level::Warn, logging::kSupervisor, "frontend crashed ({}); restart_on_crash=true \u2014 restarting",
                    process::exit_status_string(*status));
                const auto delay = frontend_state.record_exit(frontend_started, Clock::now());
                if (frontend_state.flooding) log_restart_flood("frontend", frontend_state);
                // An interrupted wait goes back to the shutdown check instead of starting another
                // child.
                if (sleep_interruptible(delay) == Sleep::Interrupted) continue;
                auto restarted = process::spawn("frontend", programs.frontend, config.logging);
                if (!restarted) return std::move(restarted).error().context("failed to restart frontend after crash");
                frontend.replace(restarted.value());
                frontend_started = Clock::now();
                continue;
            }

            if (!pending_restart) {
                auto backend_status = backend.try_wait();
                if (!backend_status) return std::move(backend_status).error();
                if (!backend_status.value()) {
                    pause_ms(config.monitor.loop_interval_ms);
                    break;
                }
                log(Level::Warn, logging::kSupervisor, "backend exited unexpectedly ({})",
                    process::exit_status_string(*backend_status.value()));
                const auto delay = backend_state.record_exit(backend_started, Clock::now());
                if (backend_state.flooding) log_restart_flood("backend", backend_state);
                if (sleep_interruptible(delay) == Sleep::Interrupted) continue;
                pending_restart = true;
            }

            // Done before the start below so that this start already uses the new port. A valid
            // port configured for the backend stays in force, since programs_for() still prefers
            // it.
            if (backend_state.consecutive_failures >= kRepickAfterFailures) {
                auto fresh = find_free_port();
                if (!fresh) {
                    // Not fatal: the old port is tried once more, and the failure count stays, so
                    // the next restart can pick again.
                    log(Level::Warn, logging::kSupervisor, "failed to re-pick ZMQ port; keeping {}: {}", programs.port,
                        fresh.error().outer());
                } else {
                    programs = programs_for(config, fresh.value());
                    log(Level::Warn, logging::kSupervisor,
                        "re-picking ZMQ port after {} consecutive short-lived backend runs: {}",
                        backend_state.consecutive_failures, programs.port);
                    // The environment of a running process cannot be changed from outside, so the
                    // frontend must be started anew to learn the port.
                    auto restarted = process::spawn("frontend", programs.frontend, config.logging);
                    if (!restarted)
                        return std::move(restarted).error().context("failed to restart frontend after port re-pick");
                    frontend.replace(restarted.value());
                    frontend_started = Clock::now();
                    // The new port gets its own run of failures before another pick.
                    backend_state.reset();
                }
            }

            // The frontend is passed along so that its exit ends the wait for the backend.
            auto next = start_backend(config, backend_state, programs.backend, programs.port, &frontend);
            if (!next) return std::move(next).error().context("failed to restart backend after crash");
            if (next.value().kind == ReadinessOutcome::Kind::Ready) {
                backend.replace(*next.value().backend);
                backend_started = Clock::now();
                pause_ms(config.monitor.loop_interval_ms);
                break;
            }
            if (next.value().kind == ReadinessOutcome::Kind::Shutdown) {
                log(Level::Info, logging::kSupervisor, "shutdown signal received during backend restart");
                // The backend guard still holds the process that already exited, so only the
                // frontend is left to stop.
                frontend.terminate();
                return 0;
            }
            // Falls through to the shutdown check with pending_restart still set: the frontend's
            // exit is handled first, and if the launcher goes on, the backend start is tried
            // again.
            log(Level::Info, logging::kSupervisor, "frontend exited during backend restart; deferring to monitor loop");
        }
    }
}

}  // namespace QuillonDesk::supervisor
