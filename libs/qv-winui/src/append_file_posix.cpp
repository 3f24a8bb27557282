#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qv/core/files.hpp"
#include "qv/winui/log_file.hpp"

namespace qv::winui {

void AppendFile::close() {
    if (handle_ != invalid) ::close(static_cast<int>(handle_));
    handle_ = invalid;
}

bool AppendFile::write(std::string_view data) {
    if (handle_ == invalid) return false;
    const ssize_t written = ::write(static_cast<int>(handle_), data.data(), data.size());
    return written >= 0 && static_cast<std::size_t>(written) == data.size();
}

Result<AppendFile, std::error_code> open_append(const std::filesystem::path& path) {
    (void)create_folders(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return AppendFile(fd);
}

}  // namespace qv::winui
