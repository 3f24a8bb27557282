#include <windows.h>

#include "qv/core/files.hpp"
#include "qv/winui/log_file.hpp"

namespace qv::winui {

void AppendFile::close() {
    if (handle_ != invalid) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = invalid;
}

bool AppendFile::write(std::string_view data) {
    if (handle_ == invalid || data.size() > MAXDWORD) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), static_cast<DWORD>(data.size()), &written,
                              nullptr);
    return ok && written == data.size();
}

Result<AppendFile, std::error_code> open_append(const std::filesystem::path& path) {
    (void)create_folders(path.parent_path());
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
    // whoever else appends at the same time.
    const HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    return AppendFile(reinterpret_cast<std::intptr_t>(handle));
}

}  // namespace qv::winui
