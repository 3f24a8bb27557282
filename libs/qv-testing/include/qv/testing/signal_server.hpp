#pragma once
// The test signalling server (tests/signal-server) as the tests see it: a
// native process started beside the test program, reached on 127.0.0.1
// through its control port, which QV_TEST_SIGNAL_CONTROL names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "qv/core/json.hpp"

namespace qv::testing {

class SignalTestServer {
public:
    // Nothing when the test runs without the server beside it.
    static std::optional<SignalTestServer> from_environment();

    ~SignalTestServer();
    SignalTestServer(SignalTestServer&&) noexcept;
    SignalTestServer& operator=(SignalTestServer&&) noexcept;

    // One command and its answer (see the server's description of commands).
    json::Json command(const json::Json& request);

    std::uint16_t signal_port();  // the listener with the default script: TLS with "good", pairing
    std::uint16_t stun_port();
    // The SHA-256 pin of one of its certificates: "good", "other", "expired", "wrongname".
    std::string pin(std::string_view certificate);
    // A further listener on its own port, run by `script`.
    std::uint16_t listen(const json::Json& script);
    // A listener whose queue is full: connection attempts to it hang.
    std::uint16_t unaccepting();
    // What the clients with `code` sent: {"received": {role: [lines]}, "established": [...]}.
    json::Json records(std::string_view code);

    static std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    struct Channel;

private:
    explicit SignalTestServer(std::unique_ptr<Channel> channel);
    std::unique_ptr<Channel> channel_;
    json::Json info_;
};

// The server a meeting by code goes through: the project's own server when
// tests/signal-server/with_server.py --real runs the test beside it (it names
// it in QV_TEST_SIGNAL_SERVER, QV_TEST_SIGNAL_PIN and QV_TEST_SIGNAL_STUN),
// otherwise the test server's default listener and its "good" certificate.
// Nothing when neither runs beside the test.
struct MeetingServer {
    std::string address;  // ip:port of signalling and the relay
    std::string pin;
    asio::ip::udp::endpoint stun;
    bool real = false;  // the project's own server
};
std::optional<MeetingServer> meeting_server_from_environment();

// A test that needs the test server beside it: it fails at once without it.
class SignalServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    SignalTestServer& server() { return *server_; }
    std::optional<SignalTestServer> server_;
};

}  // namespace qv::testing
