// A second process for the clipboard tests:
//   set-text <text>          puts the text on the clipboard
//   set-files <path>...      puts the file list on the clipboard
//   check-files <path>...    reads the file list with the system's own reader
//                            (DragQueryFileW) and checks the copy effect
// Exit code 0 when done and matching, 1 when a write failed, 2 on a mismatch.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/clipboard.hpp"

namespace {

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    const qv::win::unique_local owned(wide);
    std::vector<std::string> list;
    for (int i = 1; i < count; ++i) list.push_back(qv::wide_to_utf8(wide[i]));
    return list;
}

std::vector<std::string> files_as_the_system_reads_them(bool& copy_effect) {
    std::vector<std::string> paths;
    if (!qv::winui::open_clipboard_for_read()) return paths;
    if (const auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP))) {
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
            path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
            paths.push_back(qv::wide_to_utf8(path));
        }
    }
    const UINT format = RegisterClipboardFormatW(L"Preferred DropEffect");
    if (const HANDLE effect = GetClipboardData(format)) {
        if (const void* value = GlobalLock(effect)) {
            DWORD number = 0;
            std::memcpy(&number, value, sizeof(number));
            copy_effect = number == 1;
            GlobalUnlock(effect);
        }
    }
    CloseClipboard();
    return paths;
}

}  // namespace

int main() {
    const std::vector<std::string> args = arguments();
    if (args.empty()) return 2;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "set-text" && rest.size() == 1) return qv::winui::clipboard_set_text(rest[0]) ? 0 : 1;
    if (args[0] == "set-files") return qv::winui::clipboard_set_files(rest) ? 0 : 1;
    if (args[0] == "check-files") {
        bool copy_effect = false;
        return files_as_the_system_reads_them(copy_effect) == rest && copy_effect ? 0 : 2;
    }
    return 2;
}
