#pragma once
// Asking the host for a key frame: the "QVRF" control message on a stream of
// its own, rate-limited per reason so that a long wait or a struggling
// decoder cannot flood the host with requests.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "qv/net/quic_connection.hpp"

namespace qv::viewer {

using LoopClock = std::chrono::steady_clock;

// The reason byte of "QVRF". The viewer never sends 2 (that one is the host's own).
enum class RefreshReason : std::uint8_t { Gap = 1, DecoderReplaced = 3 };

inline constexpr auto keyframe_interval = std::chrono::milliseconds(300);
inline constexpr auto replaced_keyframe_interval = std::chrono::milliseconds(1200);

// Last request let through per entry: one for decoder replacements, one
// shared by every other reason. Empty at the start of a receive loop.
struct KeyframeLimiter {
    std::optional<LoopClock::time_point> general;
    std::optional<LoopClock::time_point> replaced;
    void clear() { general.reset(), replaced.reset(); }
};

using ControlMessage = std::array<std::uint8_t, 5>;
// Hands a control message to whatever carries it; never waits.
using ControlSender = std::function<void(const ControlMessage&)>;

ControlMessage refresh_message(RefreshReason reason);

// Sends the request unless its entry let one through less than its interval
// ago; counts what went out in `requests`.
void request_keyframe(const ControlSender& send, RefreshReason reason, KeyframeLimiter& limiter,
                      std::uint64_t& requests, LoopClock::time_point now);

// Opens a unidirectional stream, writes the message and finishes it. A
// failure ends the task silently: the receive loop asks again.
asio::awaitable<void> keyframe_request_task(net::Connection connection, ControlMessage message);

// A sender that starts keyframe_request_task on `executor` for every message.
ControlSender connection_control_sender(asio::any_io_executor executor, net::Connection connection);

}  // namespace qv::viewer
