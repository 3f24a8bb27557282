#include <windows.h>

#include <chrono>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/file_lock.hpp"

namespace qv::winui {

struct FileLock::Native {
    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    // Closing alone frees the lock only when the system gets to it; unlock first.
    ~Native() {
        OVERLAPPED from_start{};
        if (file) UnlockFileEx(file.get(), 0, 1, 0, &from_start);
    }
    win::unique_file file;
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds patience) {
    auto native = std::make_unique<FileLock::Native>();
    // Shared for everything: the lock is the byte range, not the open.
    native->file.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!native->file) {
        return fail(fmt::format("打开锁文件 {} 失败", path_text(path)),
                    os_error_text(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    }
    // Byte locks belong to the handle, so two opens in one process exclude
    // each other as two processes do.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        OVERLAPPED from_start{};
        if (LockFileEx(native->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &from_start)) {
            return FileLock(std::move(native));
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            return fail(fmt::format("锁定 {} 失败", path_text(path)),
                        os_error_text(std::error_code(static_cast<int>(error), std::system_category())));
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        Sleep(5);
    }
    return fail(fmt::format("锁定 {} 失败", path_text(path)),
                fmt::format("另一个程序占用它已超过 {} 毫秒", patience.count()));
}

}  // namespace qv::winui
