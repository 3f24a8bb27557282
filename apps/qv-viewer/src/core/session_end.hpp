#pragma once
// Why a session that reached the video receive loop ended.
#include <cstdint>

namespace qv::viewer {

enum class SessionEndKind : std::uint8_t { WindowClosed = 0, TimeLimit = 1, ConnectionEnded = 2 };

struct SessionEnd {
    SessionEndKind kind = SessionEndKind::WindowClosed;
    std::uint64_t frames = 0;  // video frames received
    bool operator==(const SessionEnd&) const = default;
};

}  // namespace qv::viewer
