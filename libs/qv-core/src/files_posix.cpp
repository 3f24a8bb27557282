#include "qv/core/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qv {

std::string os_error_text(std::error_code code) { return code.message(); }

bool is_not_found(std::error_code code) {
    return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

Result<void, std::error_code> create_owner_only_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    ::close(fd);
    return {};
}

Result<void, std::error_code> replace_file(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

}  // namespace qv
