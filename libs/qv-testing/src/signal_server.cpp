/*
 * Talks to a test signalling server over a TCP control connection: one line of compact JSON out,
 * one line of JSON back. from_environment connects and at once asks for the server's info, which
 * the port and pin getters later read without another round trip; listen, unaccepting and records
 * each send a command of their own. Calls block, and a reply with an error becomes an exception.
 * meeting_server_from_environment picks between a server named by the environment and this test
 * server.
 */
#include "qv/testing/signal_server.hpp"

#include <cstdlib>
#include <stdexcept>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

namespace qv::testing {

struct SignalTestServer::Channel {
    // `io` comes first: the socket is built on it and must be destroyed before it.
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    // Bytes received but not yet consumed; what follows one reply's newline stays for the next
    // command.
    std::string pending;
};

std::optional<SignalTestServer> SignalTestServer::from_environment() {
    const char* control = std::getenv("QV_TEST_SIGNAL_CONTROL");
    if (control == nullptr || *control == '\0') return std::nullopt;
    const std::string text = control;
    // The last colon splits host from port, so a host with colons of its own works: "::1:9000"
    // gives "::1" and "9000".
    const auto colon = text.rfind(':');
    auto channel = std::make_unique<Channel>();
    asio::ip::tcp::resolver resolver(channel->io);
    asio::connect(channel->socket, resolver.resolve(text.substr(0, colon), text.substr(colon + 1)));
    SignalTestServer server(std::move(channel));
    server.info_ = server.command({{"cmd", "info"}});
    return server;
}

void SignalServerTest::SetUp() {
    server_ = SignalTestServer::from_environment();
    if (!server_) GTEST_FAIL() << "QV_TEST_SIGNAL_CONTROL is not set: run through tests/signal-server/with_server.py";
}

SignalTestServer::SignalTestServer(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
// Defaulted here, where Channel is complete: unique_ptr needs the full type to delete it.
SignalTestServer::~SignalTestServer() = default;
SignalTestServer::SignalTestServer(SignalTestServer&&) noexcept = default;
SignalTestServer& SignalTestServer::operator=(SignalTestServer&&) noexcept = default;

json::Json SignalTestServer::command(const json::Json& request) {
    const std::string line = json::compact(request) + "\n";
    asio::write(channel_->socket, asio::buffer(line));
    auto& pending = channel_->pending;
    std::size_t end = 0;
    // A read may bring part of a line or more than one, so bytes gather until a newline shows up.
    // When the server closes the connection, read_some throws and ends the loop.
    while ((end = pending.find('\n')) == std::string::npos) {
        char chunk[4096];
        const auto n = channel_->socket.read_some(asio::buffer(chunk));
        pending.append(chunk, n);
    }
    auto reply = json::Json::parse(pending.substr(0, end));
    pending.erase(0, end + 1);
    if (reply.is_object() && reply.contains("error")) {
        throw std::runtime_error("test signalling server: " + reply["error"].get<std::string>());
    }
    return reply;
}

std::optional<MeetingServer> meeting_server_from_environment() {
    // A variable set to nothing counts as unset, and the test server is tried instead.
    const char* real = std::getenv("QV_TEST_SIGNAL_SERVER");
    if (real != nullptr && *real != '\0') {
        const char* pin = std::getenv("QV_TEST_SIGNAL_PIN");
        const std::string stun = std::getenv("QV_TEST_SIGNAL_STUN") ? std::getenv("QV_TEST_SIGNAL_STUN") : "";
        const auto colon = stun.rfind(':');
        if (pin == nullptr || colon == std::string::npos) {
            throw std::runtime_error("QV_TEST_SIGNAL_SERVER without QV_TEST_SIGNAL_PIN and QV_TEST_SIGNAL_STUN");
        }
        const auto stun_port = static_cast<std::uint16_t>(std::stoi(stun.substr(colon + 1)));
        return MeetingServer{real, pin, {asio::ip::make_address(stun.substr(0, colon)), stun_port}, true};
    }
    auto server = SignalTestServer::from_environment();
    if (!server) return std::nullopt;
    // Set for certain, since from_environment returned a server.
    const std::string control = std::getenv("QV_TEST_SIGNAL_CONTROL");
    const std::string ip = control.substr(0, control.rfind(':'));
    return MeetingServer{ip + ":" + std::to_string(server->signal_port()), server->pin("good"),
                         {asio::ip::make_address(ip), server->stun_port()}, false};
}

std::uint16_t SignalTestServer::signal_port() { return info_["signal_port"].get<std::uint16_t>(); }
std::uint16_t SignalTestServer::stun_port() { return info_["stun_port"].get<std::uint16_t>(); }
std::string SignalTestServer::pin(std::string_view certificate) {
    return info_["pins"][std::string(certificate)].get<std::string>();
}
std::uint16_t SignalTestServer::listen(const json::Json& script) {
    return command({{"cmd", "listen"}, {"script", script}})["port"].get<std::uint16_t>();
}
std::uint16_t SignalTestServer::unaccepting() { return command({{"cmd", "unaccepting"}})["port"].get<std::uint16_t>(); }
json::Json SignalTestServer::records(std::string_view code) {
    return command({{"cmd", "records"}, {"code", std::string(code)}});
}

}  // namespace qv::testing
