/*
 * Connects the desktop callbacks to the toast and clipboard helpers and to the handle in
 * `viewer_hwnd`, which is read afresh on each call.
 */
#include <windows.h>

#include "files/file_desktop.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/toast.hpp"
#include "video/decode_path.hpp"

namespace qv::viewer {

FileDesktop system_file_desktop() {
    return FileDesktop{[](std::string_view title, std::string_view body) { winui::notify(title, body); },
                       [](std::span<const std::string> paths) { return winui::clipboard_set_files(paths); },
                       [] {
                           const auto window = static_cast<HWND>(viewer_hwnd.load());
                           // A stored handle can outlive its window, so null alone is not enough
                           // to test for.
                           if (window == nullptr || IsWindow(window) == FALSE) return PictureWindow::Absent;
                           return IsWindowVisible(window) != FALSE ? PictureWindow::Visible : PictureWindow::Hidden;
                       }};
}

}  // namespace qv::viewer
