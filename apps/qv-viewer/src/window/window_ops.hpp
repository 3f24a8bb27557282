#pragma once
// The few things the session does to the picture window from outside the
// window thread, and the cells through which the window and the session's
// video meet. Without windows (the native build) there is never a handle,
// so the calls have nothing to act on.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace qv::viewer {

// WM_APP + 3: the picture's aspect ratio changed; the window fits itself.
inline constexpr std::uint32_t wm_video_aspect = 0x8003;

// width << 32 | height of the last decoded picture, for the window's aspect
// lock. Kept across sessions.
extern std::atomic<std::uint64_t> video_size_packed;
// The picture window (HWND), published by the window thread; null without one.
extern std::atomic<void*> viewer_hwnd;

// What the window procedure may call while a presenter is attached. The
// session fills them after attaching and empties them before the decoder and
// the kernel go, so a hook never reaches a destroyed kernel.
using RepaintHook = void (*)();
using SizeMoveHook = void (*)(bool on);
extern std::atomic<RepaintHook> repaint_hook_cell;
extern std::atomic<SizeMoveHook> size_move_hook_cell;

// False once the handle no longer names a window.
bool window_alive(void* window);
void set_window_title(void* window, std::string_view title);
// Posts a message with no parameters; never waits for the window thread.
void post_window_message(void* window, std::uint32_t message);

}  // namespace qv::viewer
