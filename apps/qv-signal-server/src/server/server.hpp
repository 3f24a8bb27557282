#pragma once
// The signalling server on one TCP port: each connection's first bytes send
// it to TLS signalling or to the relay; signalling clients say hello and are
// paired by the matchmaker. Runs on one thread: every object here is touched
// only from the executor it was made with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/server_log.hpp"
#include "limits/server_limits.hpp"
#include "pairing/admission.hpp"
#include "pairing/matchmaker.hpp"
#include "qv/signal/tls.hpp"
#include "server/relay_door.hpp"

namespace qv::signal_server {

class SignalServer {
public:
    SignalServer(asio::io_context& io, asio::ip::tcp::acceptor acceptor,
                 std::shared_ptr<const signal::ServerCredentials> credentials, RelayDoor relay, const ServerLog& log,
                 limits::SignallingLimits limits = {});
    ~SignalServer();

    asio::ip::tcp::endpoint local_endpoint() const;
    // Starts accepting and the pings.
    void start();
    // New connections are served with `credentials`; open ones keep theirs.
    void use_credentials(std::shared_ptr<const signal::ServerCredentials> credentials);
    // Stops accepting and tells every client goodbye; `done` runs once every
    // connection has ended (or after the goodbye's linger).
    void stop(std::function<void()> done);

    std::size_t connections() const { return tally_.total(); }
    std::size_t registered_hosts() const { return matchmaker_.registered_hosts(); }

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(asio::ip::tcp::socket socket, AddressKey key);
    asio::awaitable<void> serve_signalling(asio::ip::tcp::socket socket, AddressKey key);
    void ping_later();
    void note_refused();
    void check_stopped();

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const signal::ServerCredentials> credentials_;
    RelayDoor relay_;
    const ServerLog& log_;
    limits::SignallingLimits limits_;
    ConnectionTally tally_;
    Matchmaker matchmaker_;
    asio::steady_timer ping_timer_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    std::function<void()> on_stopped_;
    std::unique_ptr<asio::steady_timer> stop_timer_;
    // Refused connections are counted and summed up in the log, not one line
    // each: a flood must not become a flood of log lines.
    std::uint64_t refused_ = 0;
    std::chrono::steady_clock::time_point refused_logged_{};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::signal_server
