// Only Windows has a picture window; sessions elsewhere run headless.
#include "window/viewer_window.hpp"

namespace qv::viewer {

std::atomic<void*> keyboard_hook_handle{nullptr};
std::atomic<void*> toast_anchor_hwnd{nullptr};

void ViewerWindow::close_and_join() {
    if (thread_.joinable()) thread_.join();
}

Result<ViewerWindow> start_viewer_window(ViewerWindowArgs) {
    return fail("创建显示窗口失败", Error("CreateWindowExW 失败"));
}

Result<std::unique_ptr<SessionWindow>> start_session_window() {
    auto started = start_viewer_window();
    if (!started) return std::unexpected(started.error());
    return std::make_unique<ViewerWindow>(std::move(*started));
}

}  // namespace qv::viewer
