/*
 * Builds the desktop hooks for Windows: toasts and the clipboard file list go through winui, while
 * the write pool stays the one FileDesk supplies by default.
 */
#include "qv/session/clipfile.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/toast.hpp"
#include "transfer/file_desk.hpp"

namespace qv::host {

FileDesk system_file_desk() {
    FileDesk desk;
    desk.notify = [](std::string_view title, std::string_view body) { winui::notify(title, body); };
    desk.set_clipboard_files = [](const std::vector<std::string>& paths) { return winui::clipboard_set_files(paths); };
    desk.receive_folder = [] { return session::receive_dir(); };
    return desk;
}

}  // namespace qv::host
