#pragma once
// The relay: pairs the two hand-shakes that present one token, then copies
// bytes both ways between them, each direction through one bounded buffer, at
// a capped rate. The listener that told a relay line from a TLS hello hands
// each such connection to serve().
//
// All of the service's work runs on one strand of the executor it is given,
// so it may be used from an io_context run by any number of threads;
// issue_token(), close() and counters() may be called from anywhere. The
// service must outlive every serve() it started (destroy it after the
// io_context has run out of work).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "limits/server_limits.hpp"
#include "relay/relay_line.hpp"

namespace qv::signal_server {

// Why a relay connection was closed without being relayed. The clients read
// nothing back in any case: the connection just closes.
enum class RelayRefusal {
    closing,       // the service is closing
    busy,          // the total of hand-shakes or relays is reached
    source_busy,   // the source's hand-shakes or relay ends are at their limit
    bad_line,      // not a hand-shake line, or too long
    slow_line,     // the line did not complete in time, or the connection ended first
    unknown_token, // never issued, expired, or already spent
    role_taken,    // a second hand-shake of one role for one token
    no_partner,    // the other role never came
};
inline constexpr std::size_t relay_refusal_kinds = 8;
static_assert(static_cast<std::size_t>(RelayRefusal::no_partner) + 1 == relay_refusal_kinds);
std::string_view relay_refusal_text(RelayRefusal refusal);

struct RelayCounters {
    std::uint64_t tokens_issued = 0;
    std::uint64_t tokens_refused = 0;  // issue_token() found the store full
    std::uint64_t handshakes_now = 0;  // reading their line or waiting for the partner
    std::uint64_t relays_now = 0;
    std::uint64_t relays_opened = 0;
    std::uint64_t bytes_relayed = 0;   // both directions, all relays so far
    std::uint64_t refused[relay_refusal_kinds] = {};
    std::uint64_t refused_for(RelayRefusal refusal) const { return refused[static_cast<std::size_t>(refusal)]; }
};

class RelayService {
public:
    using Clock = std::chrono::steady_clock;
    using NowSource = std::function<Clock::time_point()>;
    using LogSink = std::function<void(std::string_view)>;

    // `now` paces the rate limits and ages the tokens (tests pass a clock of
    // their own); the time limits of hand-shakes run on real timers.
    RelayService(asio::any_io_executor executor, LogSink log, limits::RelayLimits limits = {},
                 NowSource now = Clock::now);
    ~RelayService();
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    // A fresh token for one pairing, or nothing while the store is full.
    std::optional<std::string> issue_token();

    // One relay connection. `already_read` is what the listener read from it
    // (a beginning of the hand-shake line, perhaps more): the rest of the line
    // is read here, and bytes after the line reach the partner first. Ends when
    // the connection is refused, or when its relay ended. Never throws.
    asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::string already_read, asio::ip::address source);

    // Ends every hand-shake and relay, and refuses every later connection.
    void close();

    RelayCounters counters() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::signal_server
