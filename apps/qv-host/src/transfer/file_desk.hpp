#pragma once
// What the file channels need of the desktop: toasts, putting received files
// on the clipboard, and the folder received files go to. The program hands
// in the toolkit's; tests hand in recorders and a folder of their own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/write_pool.hpp"

namespace qv::host {

// Unless told otherwise: no toasts, no clipboard to put files on, and the
// user's Downloads\Quillvane.
struct FileDesk {
    std::function<void(std::string_view title, std::string_view body)> notify = [](std::string_view, std::string_view) {
    };
    // True when the clipboard now holds the files as a copy list.
    std::function<bool(const std::vector<std::string>& paths)> set_clipboard_files =
        [](const std::vector<std::string>&) { return false; };
    std::function<fs::path()> receive_folder = [] { return session::receive_dir(); };
    // Where received bytes wait for the disk: the process's pool, whose
    // budget every receiving stream shares. Asked for at each file, so that
    // its writer threads start with the first file rather than with the host.
    std::function<std::shared_ptr<session::WritePool>()> writes = [] { return session::process_write_pool(); };
};

}  // namespace qv::host
