/*
 * Fills all three callbacks with functions that do nothing, so callers can invoke them unchecked.
 */
#include "files/file_desktop.hpp"

namespace qv::viewer {

FileDesktop system_file_desktop() {
    return FileDesktop{[](std::string_view, std::string_view) {}, [](std::span<const std::string>) { return false; },
                       [] { return PictureWindow::Absent; }};
}

}  // namespace qv::viewer
