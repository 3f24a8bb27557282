#pragma once
// The application codes and reasons with which the two programs close the
// QUIC connection between them. The code tells the viewer whether the visit
// ended normally; the reason names a failing step in a few words and carries
// nothing of the host's machine (no paths, no system messages).
#include <cstdint>
#include <string_view>

namespace qv::net {

inline constexpr std::uint64_t close_code_bye = 0;          // "bye": a session ended normally
inline constexpr std::uint64_t close_code_auth_failed = 2;  // "auth failed": the host refused the viewer
// The host let the viewer in but could not start serving it.
inline constexpr std::uint64_t close_code_session_failed = 3;
// The host turned the viewer away without judging it: another controller
// proved the password first, newer callers needed its place, or it went back
// to its signalling server (the reason tells which).
inline constexpr std::uint64_t close_code_busy = 4;

inline constexpr std::string_view close_reason_bye = "bye";
inline constexpr std::string_view close_reason_auth_failed = "auth failed";
// Code 2 as well: the viewer proved nothing before the host stopped waiting
// for it. Nothing of a password was judged: its user was still at the
// first-connection box or the password prompt, which it answers before it
// begins the exchange.
inline constexpr std::string_view close_reason_auth_timeout = "auth timeout";
inline constexpr std::string_view close_reason_busy = "host busy";
// Its turn on the local network ended before the viewer began to authenticate.
inline constexpr std::string_view close_reason_back_to_server = "back to server";
inline constexpr std::string_view close_reason_encoder_failed = "encoder failed to open";
inline constexpr std::string_view close_reason_capture_failed = "capture failed to start";

}  // namespace qv::net
