#include <windows.h>

#include "qv/core/files.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/log_file.hpp"

namespace qv::winui {

struct AppendFile::Native {
    win::unique_file file;
};

AppendFile::AppendFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

bool AppendFile::write(std::string_view data) {
    if (!native_ || data.size() > MAXDWORD) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(native_->file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    return ok && written == data.size();
}

Result<AppendFile, std::error_code> open_append(const std::filesystem::path& path) {
    (void)create_folders(path.parent_path());
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
    // whoever else appends at the same time.
    win::unique_file file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    return AppendFile(std::make_unique<AppendFile::Native>(std::move(file)));
}

}  // namespace qv::winui
