#pragma once
// Why a session that reached the video receive loop ended.
#include <cstdint>
#include <string>

namespace qv::viewer {

enum class SessionEndKind : std::uint8_t {
    WindowClosed = 0,
    TimeLimit = 1,
    ConnectionEnded = 2,
    // The host closed the connection as a normal end (code 0): its user quit
    // it or ended the session there, or its time limit passed. Nothing to
    // reconnect to.
    HostEnded = 3,
};

struct SessionEnd {
    SessionEndKind kind = SessionEndKind::WindowClosed;
    std::uint64_t frames = 0;  // video frames received
    std::string host_reason;   // HostEnded: the host's words, made printable
    bool operator==(const SessionEnd&) const = default;
};

}  // namespace qv::viewer
