#pragma once
// Windows only: the viewer's toasts are the toolkit's, placed at the top
// right of the picture window while it is on screen (following it on every
// animation tick) and telling the keyboard hook when a request is up, so
// Alt+V then belongs to the toast and never reaches the host.
#include <optional>

#include "tray/toast_anchor.hpp"

namespace qv::viewer {

// Hands the toolkit the viewer's placement and request hooks. Called once
// where the program starts, before any toast can be shown.
void install_viewer_toasts();

// The picture window as the toast thread sees it now; nothing while no
// window is published.
std::optional<AnchorWindow> read_anchor_window();

}  // namespace qv::viewer
