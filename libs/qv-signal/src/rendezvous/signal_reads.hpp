#pragma once
// Reads from the signalling connection under a time limit, and the connection
// as TCP simultaneous open borrows it.
#include <chrono>

#include <asio/awaitable.hpp>

#include "qv/net/tcppunch.hpp"
#include "qv/signal/client.hpp"

namespace qv::signal::detail {

struct TimedRead {
    enum class Kind { Message, End, TimedOut, Failed };
    Kind kind = Kind::TimedOut;
    Signal message;
    SignalError error;
};

// A read cut by the limit loses nothing: the part of a line stays buffered.
asio::awaitable<TimedRead> read_within(SignalClient& client, std::chrono::milliseconds limit);

// What TCP simultaneous open sees of a read: candidates (also a session's
// peer list), a bye, the end, a failure, a time-out or anything else.
net::TcpPunchSignalling::Read punch_read_of(TimedRead outcome);

class ClientSignalling final : public net::TcpPunchSignalling {
public:
    explicit ClientSignalling(SignalClient& client) : client_(client) {}
    asio::awaitable<Result<void>> send_candidates(const std::vector<Candidate>& list) override;
    asio::awaitable<Read> read(std::chrono::milliseconds wait) override;
    asio::awaitable<Result<void>> send_established(std::string_view path, std::uint32_t rtt_ms) override;

private:
    SignalClient& client_;
};

}  // namespace qv::signal::detail
