#pragma once
// What the file channels need of the desktop: toasts, putting received files
// on the clipboard, and the folder received files go to. The program uses
// the toolkit's; tests hand in recorders and a folder of their own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/session/write_pool.hpp"

namespace qv::host {

struct FileDesk {
    std::function<void(std::string_view title, std::string_view body)> notify;
    // True when the clipboard now holds the files as a copy list.
    std::function<bool(const std::vector<std::string>& paths)> set_clipboard_files;
    std::function<fs::path()> receive_folder;
    // Where received bytes wait for the disk: the process's pool, whose
    // budget every receiving stream shares.
    std::shared_ptr<session::WritePool> writes = session::process_write_pool();
};

// Windows: the toolkit's toasts and clipboard; elsewhere toasts go nowhere
// and the clipboard cannot be written. The folder is the user's
// Downloads\Quillvane on both.
FileDesk system_file_desk();

}  // namespace qv::host
