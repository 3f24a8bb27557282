// Outside Windows there are no toasts and no clipboard to put files on.
#include "qv/session/clipfile.hpp"
#include "transfer/file_desk.hpp"

namespace qv::host {

FileDesk system_file_desk() {
    FileDesk desk;
    desk.notify = [](std::string_view, std::string_view) {};
    desk.set_clipboard_files = [](const std::vector<std::string>&) { return false; };
    desk.receive_folder = [] { return session::receive_dir(); };
    return desk;
}

}  // namespace qv::host
