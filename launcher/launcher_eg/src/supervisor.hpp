#pragma once
// Keeps the backend and the frontend alive: port selection, first start, and the monitor loop.
#include <cstdint>
#include <optional>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "health.hpp"
#include "restart_state.hpp"

namespace QuillonDesk::supervisor {

inline constexpr std::string_view kPortVariable = "QLDESK_ZMQ_PORT";

// Runs until the launcher is to end; returns its exit code.
Result<int> supervise(const config::Config& config);

// A TCP port free on 127.0.0.1 at the moment of the call (not reserved).
Result<std::uint16_t> find_free_port();

// A copy whose environment holds QLDESK_ZMQ_PORT: a configured valid port is kept as written, else `port`.
config::ResolvedProgram program_with_port(const config::ResolvedProgram& program, std::uint16_t port);
// A copy whose QLDESK_ZMQ_PORT is `port`, replacing a configured value.
config::ResolvedProgram frontend_program_with_port(const config::ResolvedProgram& program, std::uint16_t port);
// The port the backend will listen on: its configured QLDESK_ZMQ_PORT when valid, else `picked`.
std::uint16_t effective_zmq_port(const config::ResolvedProgram& backend, std::uint16_t picked);

// An optional "+" and decimal digits naming a port that can be connected to (1 to 65535).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace QuillonDesk::supervisor
