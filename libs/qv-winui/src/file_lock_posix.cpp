#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/winui/file_lock.hpp"

namespace qv::winui {

struct FileLock::Native {
    explicit Native(int descriptor) : fd(descriptor) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    // Unlocked first: a child forked meanwhile would keep it through the close.
    ~Native() {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    int fd;
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds patience) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(fmt::format("打开锁文件 {} 失败", path_text(path)),
                    os_error_text(std::error_code(errno, std::system_category())));
    }
    auto native = std::make_unique<FileLock::Native>(fd);
    // flock, not fcntl: its locks belong to the open file, so two opens in
    // one process exclude each other as two processes do.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(native));
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return fail(fmt::format("锁定 {} 失败", path_text(path)),
                        os_error_text(std::error_code(errno, std::system_category())));
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fail(fmt::format("锁定 {} 失败", path_text(path)),
                fmt::format("另一个程序占用它已超过 {} 毫秒", patience.count()));
}

}  // namespace qv::winui
