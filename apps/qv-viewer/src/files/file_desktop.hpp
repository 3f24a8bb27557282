#pragma once
// What the viewer's file code needs from the desktop: toasts, the clipboard's
// file list and the state of the picture window. Windows gives the real
// ones; elsewhere there is no desktop, so nothing is shown and no window
// exists. Tests hand in recorders.
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qv::viewer {

enum class PictureWindow : std::uint8_t { Absent, Hidden, Visible };

struct FileDesktop {
    std::function<void(std::string_view title, std::string_view body)> notify;
    // True when the files were placed on the clipboard as a copy list.
    std::function<bool(std::span<const std::string> paths)> set_clipboard_files;
    std::function<PictureWindow()> picture_window;
};

FileDesktop system_file_desktop();

}  // namespace qv::viewer
