/*
 * Defines the shared cells, all starting empty, which viewer_wnd_proc's helpers treat as nothing
 * to do.
 */
#include "window/window_ops.hpp"

namespace qv::viewer {

std::atomic<std::uint64_t> video_size_packed{0};
std::atomic<void*> viewer_hwnd{nullptr};
std::atomic<RepaintHook> repaint_hook_cell{nullptr};
std::atomic<SizeMoveHook> size_move_hook_cell{nullptr};

}  // namespace qv::viewer
