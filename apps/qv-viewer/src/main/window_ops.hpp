#pragma once
// The few things the session does to the picture window from outside the
// window thread. Without windows (the native build) there is never a handle,
// so these have nothing to act on.
#include <cstdint>
#include <string_view>

namespace qv::viewer {

// WM_APP + 3: the picture's aspect ratio changed; the window fits itself.
inline constexpr std::uint32_t wm_video_aspect = 0x8003;

// False once the handle no longer names a window.
bool window_alive(void* window);
void set_window_title(void* window, std::string_view title);
// Posts a message with no parameters; never waits for the window thread.
void post_window_message(void* window, std::uint32_t message);

}  // namespace qv::viewer
