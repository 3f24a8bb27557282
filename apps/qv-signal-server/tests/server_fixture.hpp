#pragma once
// The server in this process on loopback, on a thread of its own, with a new
// certificate and short waits; its log lines collected. Clients are the
// programs' own code (qv-signal), run on the test's thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "cert/new_certificate.hpp"
#include "qv/signal/tls.hpp"
#include "qv/signal/wire.hpp"
#include "qv/testing/temp_folder.hpp"
#include "relay/relay_service.hpp"
#include "server/server.hpp"

namespace qv::signal_server::test {

using namespace std::chrono_literals;

// Waits short enough for tests: the hand-shake and hello 1.5 s, a ping every
// 400 ms, a viewer's wait 2 s.
limits::SignallingLimits short_limits();

class ServerFixture {
public:
    explicit ServerFixture(limits::SignallingLimits limits = short_limits());
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    std::string address() const;
    std::uint16_t port() const { return port_; }
    std::vector<std::string> pins() const { return {made_.pin}; }
    const std::string& pin() const { return made_.pin; }

    std::vector<std::string> log_lines() const;
    // Waits until a log line holds `part`; false after `limit`.
    bool wait_for_log(std::string_view part, std::chrono::milliseconds limit) const;
    // Every log line joined, for a failure's message.
    std::string log_text() const;
    std::size_t registered_hosts();

private:
    testing::TempFolder folder_;
    MadeCertificate made_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    ServerLog log_;
    asio::io_context io_;
    std::unique_ptr<RelayService> relay_;
    std::unique_ptr<SignalServer> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A TLS client that speaks for itself (any hello, any bytes), from `from`.
struct RawClient {
    std::shared_ptr<signal::TlsStream> stream;
    std::unique_ptr<signal::SignalReader> reader;
};
asio::awaitable<std::optional<RawClient>> raw_client(std::uint16_t port, std::string pin,
                                                     std::string from = "127.0.0.1");
// A plain TCP connection to the server, from `from`.
asio::awaitable<asio::ip::tcp::socket> plain_connection(std::uint16_t port, std::string from = "127.0.0.1");

// The next message within `limit`: the message, "end" at the end of the
// stream, "failed: <why>", or "nothing" when the time ran out.
struct Next {
    std::optional<signal::Signal> message;
    std::string what;
};
asio::awaitable<Next> next_within(signal::SignalReader& reader, std::chrono::milliseconds limit);
// The next message that is no ping (the server pings idle clients).
asio::awaitable<Next> next_but_pings(signal::SignalReader& reader, std::chrono::milliseconds limit);

std::string bye_reason(const Next& next);  // the reason of a Bye, else what came

}  // namespace qv::signal_server::test
