#include "channels/mouse_mapping.hpp"

#include <algorithm>
#include <limits>

namespace qv::host {
namespace {

// 64-bit: a virtual screen's origin plus a scaled 65535-step position can
// leave 32 bits on the way.
std::int32_t map_axis(std::uint16_t position, std::int32_t origin, std::uint32_t extent) {
    const std::int64_t span = extent > 0 ? std::int64_t(extent) - 1 : 0;
    const std::int64_t pixel = std::int64_t(origin) + span * position / 65535;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(pixel, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ScreenPixel map_mouse_position(proto::MousePosition position, ScreenOrigin origin, std::uint32_t screen_width,
                               std::uint32_t screen_height) {
    return {map_axis(position.x, origin.left, screen_width), map_axis(position.y, origin.top, screen_height)};
}

}  // namespace qv::host
