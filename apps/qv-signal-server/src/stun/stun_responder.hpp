#pragma once
// Answers STUN Binding requests on one UDP socket, within a rate per source
// and a total rate; anything else is dropped without a word. All of its work
// runs on one strand; close() and counters() may be called from any thread.
// The responder must outlive run().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "limits/server_limits.hpp"

namespace qv::signal_server {

struct StunCounters {
    std::uint64_t answered = 0;
    std::uint64_t malformed = 0;       // not a Binding request, or too short to answer
    std::uint64_t source_limited = 0;  // over its source's rate
    std::uint64_t total_limited = 0;   // over the total rate
    std::uint64_t send_failed = 0;
};

class StunResponder {
public:
    using Clock = std::chrono::steady_clock;
    using NowSource = std::function<Clock::time_point()>;
    using LogSink = std::function<void(std::string_view)>;

    // `socket` is bound already; `now` paces the rate limits.
    StunResponder(asio::ip::udp::socket socket, LogSink log, limits::StunLimits limits = {},
                  NowSource now = Clock::now);
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    // Answers until close(). Never throws.
    asio::awaitable<void> run();

    // Closes the socket: run() ends.
    void close();

    StunCounters counters() const;

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qv::signal_server
