#pragma once
// Where the viewer's toasts go: the top right of the picture window's client
// area while that window is on screen, else the top right of the work area,
// as the toolkit places them. Recomputed on every animation tick, so a toast
// follows the window.
#include <optional>

#include "qv/winui/toast_model.hpp"

namespace qv::viewer {

struct ToastAnchorPoint {
    int right = 0;  // screen x the toast's right side keeps `margin` away from
    int top = 0;    // screen y of the toast's top edge
    int margin = 0;
    bool operator==(const ToastAnchorPoint&) const = default;
};

// The picture window as the toast thread sees it; nothing when no window is published.
struct AnchorWindow {
    bool visible = false;
    bool minimised = false;
    std::optional<winui::ToastRect> client;  // the client area in screen coordinates, when readable
};

// `width` is the toast's width at `scale` (percent).
ToastAnchorPoint toast_anchor_point(int scale, int width, bool compact, winui::WorkArea work_area,
                                    const std::optional<AnchorWindow>& window);

// Resting x right - (width + margin), starting off screen at right + 8, y top.
winui::ToastPlacement anchored_placement(const ToastAnchorPoint& point, int width);

}  // namespace qv::viewer
