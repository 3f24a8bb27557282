#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qv/core/files.hpp"
#include "qv/winui/log_file.hpp"

namespace qv::winui {

struct AppendFile::Native {
    explicit Native(int descriptor) : fd(descriptor) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() { ::close(fd); }
    int fd;
};

AppendFile::AppendFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

bool AppendFile::write(std::string_view data) {
    if (!native_) return false;
    const ssize_t written = ::write(native_->fd, data.data(), data.size());
    return written >= 0 && static_cast<std::size_t>(written) == data.size();
}

Result<AppendFile, std::error_code> open_append(const std::filesystem::path& path) {
    (void)create_folders(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return AppendFile(std::make_unique<AppendFile::Native>(fd));
}

}  // namespace qv::winui
