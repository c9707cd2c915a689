/*
 * Tests how the supervisor chooses and passes on the ZeroMQ port, and how it probes the backend
 * for readiness. The port variable cases work on plain ResolvedProgram values and start no
 * process, while the free port and probe tests use real loopback ports. The rule behind the port
 * cases is that backend, probe and frontend end up with the same number.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.h>

#include <gtest/gtest.h>

#include "health.hpp"
#include "supervisor.hpp"

namespace QuillonDesk::supervisor {
namespace {

TEST(PortVariable, ValidityTable) {
    // Accepted are 1 to 65535, with leading zeros and one plus sign; blanks, a minus sign and hex
    // are not. The last row exceeds 64 bits, so it must be refused and not wrapped into range.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> rows{
        {"5555", 5555},
        {"+5555", 5555},
        {"05555", 5555},
        {"65535", 65535},
        {"1", 1},
        {"+00001", 1},
        {"0", std::nullopt},
        {"00", std::nullopt},
        {"+0", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"5555x", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, port] : rows) EXPECT_EQ(parse_port(text), port) << '"' << text << '"';
}

TEST(PortVariable, BackendKeepsAValidValueAndEveryoneUsesTheEffectivePort) {
    const config::ResolvedProgram plain{"be", {}, std::nullopt, {{"X", "1"}}};
    const config::ResolvedProgram fixed{"be", {}, std::nullopt, {{"QLDESK_ZMQ_PORT", "+5555"}}};
    const config::ResolvedProgram invalid{"be", {}, std::nullopt, {{"QLDESK_ZMQ_PORT", "0"}}};

    EXPECT_EQ(program_with_port(plain, 4000).env.at("QLDESK_ZMQ_PORT"), "4000");
    EXPECT_EQ(program_with_port(plain, 4000).env.at("X"), "1");
    EXPECT_EQ(program_with_port(fixed, 4000).env.at("QLDESK_ZMQ_PORT"), "+5555");
    // An invalid value is replaced: the backend listens on the port the probe and the frontend use.
    EXPECT_EQ(program_with_port(invalid, 4000).env.at("QLDESK_ZMQ_PORT"), "4000");

    EXPECT_EQ(effective_zmq_port(plain, 4000), 4000);
    EXPECT_EQ(effective_zmq_port(fixed, 4000), 5555);
    EXPECT_EQ(effective_zmq_port(invalid, 4000), 4000);
    // For fixed the effective port is 5555 and the kept text "+5555" parses back to it; for the
    // other two 4000 is written and read back.
    for (const auto& program : {plain, fixed, invalid}) {
        const std::uint16_t port = effective_zmq_port(program, 4000);
        EXPECT_EQ(parse_port(program_with_port(program, port).env.at("QLDESK_ZMQ_PORT")), port);
    }

    // Unlike the backend's, the frontend's value is overwritten even when valid: "+5555" becomes
    // "5555".
    EXPECT_EQ(frontend_program_with_port(fixed, 5555).env.at("QLDESK_ZMQ_PORT"), "5555");
}

TEST(FreePort, CanBeBoundOnLoopback) {
    auto port = find_free_port();
    ASSERT_TRUE(port) << port.error().full();
    ASSERT_NE(port.value(), 0);
    // No SO_REUSEADDR is set, so bind also fails if find_free_port left its own socket on the
    // port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port.value());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(Readiness, RequestFrameIsCompactJsonWithSortedKeys) {
    EXPECT_EQ(readiness_request(),
              R"({"command":"commands","description":"get all possible commands","level":"info","message":"",)"
              R"("source":"QuillonDesk"})");
}

TEST(Readiness, ProbeWithoutPeerFailsAfterTheTimeout) {
    void* context = zmq_ctx_new();
    auto port = find_free_port();
    ASSERT_TRUE(port);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port.value());
    // Connecting a ZeroMQ TCP socket succeeds without a listener, so the missing peer shows only
    // as a receive timeout.
    const Status probed = probe(context, endpoint, 50);
    // Blocks while a socket of the context is open, so probe must have closed its own or the test
    // hangs here.
    zmq_ctx_term(context);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().outer(), "zmq recv timed out for " + endpoint);
}

}  // namespace
}  // namespace QuillonDesk::supervisor
