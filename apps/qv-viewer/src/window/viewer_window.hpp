#pragma once
// The picture window: the thread "qv-viewer-ui" that owns it, its window
// procedure, and the handle a session keeps to close and join it. One window
// per session; a reconnection opens a new one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/output.hpp"
#include "qv/core/error.hpp"
#include "window/session_window.hpp"

namespace qv::viewer {

// Window messages of the picture window besides WM_VIDEO_ASPECT: the
// notification icon's callback, and the next clipboard-file banner.
inline constexpr std::uint32_t wm_tray_notify = 0x8001;
inline constexpr std::uint32_t wm_show_banner = 0x8002;

// Published by the window thread while it runs, cleared when it ends: the
// low-level keyboard hook (HHOOK; the input task sweeps keys only without
// one) and the picture window again for the toasts' placement.
extern std::atomic<void*> keyboard_hook_handle;
extern std::atomic<void*> toast_anchor_hwnd;

// What the window procedure hands to the rest of the program, given by
// whoever starts the window: files dropped on it (WM_DROPFILES's handle), the
// next clipboard-file banner, the notification icon's callback (the mouse
// message) and the menu's commands. Without a route the message does nothing
// (a drop is released).
struct WindowRoutes {
    void (*dropped_files)(std::uintptr_t drop) = nullptr;
    void (*show_next_banner)(void* window) = nullptr;
    long long (*tray_notify)(void* window, std::uint32_t mouse_message) = nullptr;
    long long (*menu_command)(void* window, std::uint32_t command) = nullptr;
};

struct ViewerWindowArgs {
    std::string class_name = "QuillvaneViewerWindow";
    std::string title = "Quillvane（远程画面）";
    std::int32_t client_width = 1280;
    std::int32_t client_height = 720;
    // The tray icon's failure line goes to standard output.
    ViewerOutput output = console_output();
    WindowRoutes routes;
};

// The session's hold on the window thread. Dropping it closes the window and
// joins the thread.
class ViewerWindow final : public SessionWindow {
public:
    ViewerWindow(void* window, std::thread thread) : window_(window), thread_(std::move(thread)) {}
    ViewerWindow(ViewerWindow&&) noexcept = default;
    ViewerWindow& operator=(ViewerWindow&&) = delete;
    ViewerWindow(const ViewerWindow&) = delete;
    ViewerWindow& operator=(const ViewerWindow&) = delete;
    ~ViewerWindow() override { close_and_join(); }

    // The HWND; it stops naming a window once the user closed it.
    void* handle() const override { return window_; }
    // Posts WM_CLOSE and waits for the thread (at once when it has ended).
    void close_and_join() override;

private:
    void* window_ = nullptr;
    std::thread thread_;
};

// Starts the window thread and waits for its one report: the window, or
// "CreateWindowExW 失败" when it could not be created, or "窗口线程提前退出"
// when the thread ended without a report; both under "创建显示窗口失败".
// Off Windows there is no picture window and this always fails.
Result<ViewerWindow> start_viewer_window(ViewerWindowArgs args = {});

// The same with the session's arguments, as the session's window starter.
Result<std::unique_ptr<SessionWindow>> start_session_window();

}  // namespace qv::viewer
