#include "tray/toast_anchor_win.hpp"

#include <windows.h>

#include "qv/winui/toast.hpp"
#include "window/hook_cells.hpp"
#include "window/viewer_window.hpp"

namespace qv::viewer {
namespace {

winui::WorkArea current_work_area() {
    RECT area{};
    // An unreadable work area stays empty, which the anchor treats as a 1920-wide screen.
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0) == FALSE) return {};
    return {area.left, area.top, area.right, area.bottom};
}

// Asked on the toast thread at presentation and on every tick.
std::optional<winui::ToastPlacement> anchored_toast(int scale, int width, bool compact) {
    const ToastAnchorPoint point = toast_anchor_point(scale, width, compact, current_work_area(), read_anchor_window());
    return anchored_placement(point, width);
}

void request_shown(bool shown) { toast_request_shown.store(shown); }

}  // namespace

std::optional<AnchorWindow> read_anchor_window() {
    const HWND window = static_cast<HWND>(toast_anchor_hwnd.load());
    if (window == nullptr) return std::nullopt;
    // A window that went away since it was read reads as hidden, without a
    // client area: the toast goes back to the work area's corner.
    AnchorWindow anchor;
    anchor.visible = IsWindowVisible(window) != FALSE;
    anchor.minimised = IsIconic(window) != FALSE;
    RECT client{};
    if (GetClientRect(window, &client) != FALSE) {
        POINT top_left{client.left, client.top};
        POINT bottom_right{client.right, client.bottom};
        if (ClientToScreen(window, &top_left) != FALSE && ClientToScreen(window, &bottom_right) != FALSE) {
            anchor.client = winui::ToastRect{top_left.x, top_left.y, bottom_right.x, bottom_right.y};
        }
    }
    return anchor;
}

void install_viewer_toasts() { winui::set_toast_anchor_hooks(winui::ToastAnchorHooks{anchored_toast, request_shown}); }

}  // namespace qv::viewer
