/*
 * Settles a toast's corner in steps, where a later one overrides an earlier: work area, fixed
 * fallback, then the picture window; the second function turns that corner into coordinates.
 */
#include "tray/toast_anchor.hpp"

namespace qv::viewer {

ToastAnchorPoint toast_anchor_point(int scale, int width, bool compact, winui::WorkArea work_area,
                                    const std::optional<AnchorWindow>& window) {
    const auto S = [scale](int n) { return winui::toast_px(n, scale); };
    const int lower = compact ? S(36) : 0;
    ToastAnchorPoint point{work_area.right, work_area.top + S(52) + lower, S(16)};
    if (work_area.left >= work_area.right || work_area.top >= work_area.bottom) {
        point.right = 1920;
        point.top = S(52) + lower;
    }
    // A client area no wider than half the toast is passed over, so the work area's corner stands.
    if (window && window->visible && !window->minimised && window->client &&
        window->client->right - window->client->left > width / 2) {
        point.right = window->client->right;
        point.top = window->client->top + S(16) + lower;
    }
    return point;
}

winui::ToastPlacement anchored_placement(const ToastAnchorPoint& point, int width) {
    winui::ToastPlacement place;
    // With right 1500, width 320 and margin 16, the toast rests at 1164 and starts at 1508.
    place.target_x = point.right - (width + point.margin);
    place.offscreen_x = point.right + 8;
    place.y = point.top;
    return place;
}

}  // namespace qv::viewer
