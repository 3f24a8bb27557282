#pragma once
// Where the viewer's mouse positions land on the host's screen.
#include <cstdint>

#include "qv/proto/input_record.hpp"

namespace qv::host {

// The top left corner of the virtual screen in screen coordinates: negative
// when a monitor lies left of or above the primary one.
struct ScreenOrigin {
    std::int32_t left = 0;
    std::int32_t top = 0;
    bool operator==(const ScreenOrigin&) const = default;
};

struct ScreenPixel {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPixel&) const = default;
};

// The pixel of the virtual screen a viewer position points at: 0 is the
// screen's left (top) edge, 65535 its right (bottom) edge.
ScreenPixel map_mouse_position(proto::MousePosition position, ScreenOrigin origin, std::uint32_t screen_width,
                               std::uint32_t screen_height);

}  // namespace qv::host
