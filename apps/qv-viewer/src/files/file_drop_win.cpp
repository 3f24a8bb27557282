/*
 * Turns a shell drop handle into UTF-8 paths and passes them to the sender's queue.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "files/file_drop.hpp"
#include "files/file_sender.hpp"
#include "qv/core/utf.hpp"

namespace qv::viewer {

void on_dropped_files(std::uintptr_t drop) {
    const auto handle = reinterpret_cast<HDROP>(drop);
    // Index 0xFFFFFFFF asks for the number of files.
    const UINT count = DragQueryFileW(handle, 0xFFFFFFFF, nullptr, 0);
    std::vector<std::string> paths;
    for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(handle, i, nullptr, 0);
        if (length == 0) continue;
        // The length leaves out the terminator, so one more character is reserved and the resize
        // cuts it off.
        std::wstring path(length + 1, L'\0');
        const UINT got = DragQueryFileW(handle, i, path.data(), length + 1);
        if (got == 0) continue;
        path.resize(got);
        // Unpaired surrogates become U+FFFD on the way to UTF-8.
        paths.push_back(wide_to_utf8(path));
    }
    DragFinish(handle);
    queue_dropped_files(std::move(paths));
}

}  // namespace qv::viewer
