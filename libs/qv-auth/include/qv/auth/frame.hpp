#pragma once
// Auth frames on a byte stream: a 32-bit big-endian length of 1 to 4096,
// then one compact JSON AuthMsg.
#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "qv/auth/auth_error.hpp"
#include "qv/auth/msg.hpp"
#include "qv/core/byte_stream.hpp"
#include "qv/core/bytes.hpp"

namespace qv::auth {

// Limit of one recv_msg.
inline constexpr std::chrono::seconds recv_timeout{15};
// Pause after a refusal so that it can reach the viewer before the caller closes.
inline constexpr std::chrono::milliseconds default_refusal_linger{120};

// Nothing is written when the JSON is longer than AUTH_FRAME_MAX.
asio::awaitable<Result<void, AuthFrameError>> send_msg(ByteStream& stream, AuthMsg msg);

// Exactly `count` bytes, or Closed when the stream ends or fails first.
asio::awaitable<Result<Bytes, AuthFrameError>> recv_exact(ByteStream& stream, std::size_t count);

// One message within `timeout` (the whole frame, however it arrives), else
// Timeout; a frame fault becomes Transport carrying the frame error's text.
asio::awaitable<Result<AuthMsg, AuthError>> recv_msg(ByteStream& stream,
                                                     std::chrono::steady_clock::duration timeout = recv_timeout);

// A refusal: result {ok false, reason, retry_after capped to 32 bits}, the
// end of the sending side, then `linger`. Best effort: never fails.
asio::awaitable<void> send_reject(ByteStream& stream, std::string reason, std::uint64_t retry_after,
                                  std::chrono::steady_clock::duration linger = default_refusal_linger);

// Whole seconds that a time limit shows in a Timeout error.
std::uint64_t timeout_seconds(std::chrono::steady_clock::duration timeout);

}  // namespace qv::auth
