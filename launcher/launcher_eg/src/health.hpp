#pragma once
// Starting the backend and waiting until it answers one readiness request over ZeroMQ.
#include <cstdint>
#include <optional>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "process.hpp"
#include "restart_state.hpp"

namespace QuillonDesk::supervisor {

struct ReadinessOutcome {
    enum class Kind { Ready, Shutdown, FrontendExited };
    Kind kind;
    std::optional<process::Child> backend;  // set for Ready
};

// The request frame: compact JSON with sorted keys.
const std::string& readiness_request();

// Starts backends until one is ready, a shutdown is requested or the frontend (when given) exits. Failed
// attempts are recorded in `state` and retried after the back-off, without limit.
Result<ReadinessOutcome> start_backend(const config::Config& config, RestartState& state,
                                       const config::ResolvedProgram& backend, std::uint16_t port,
                                       process::ChildGuard* frontend);

// One probe on `context`: succeeds when a reply frame arrived, else says which step failed.
Status probe(void* context, const std::string& endpoint, std::int32_t request_timeout_ms);

}  // namespace QuillonDesk::supervisor
