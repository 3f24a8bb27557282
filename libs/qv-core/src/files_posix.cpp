/*
 * Wraps POSIX calls for environment variables, for classifying error codes, and for creating,
 * writing, probing and replacing files. The two functions that open a file for writing hand the
 * new descriptor to a PosixWritingFile, which owns it from then on; bytes go through write, then
 * optionally flush_to_disk, then close. Failures come back as the errno value in the system
 * category, so callers can pass them to is_not_found or os_error_kind.
 */
#include "qv/core/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "os_error_kind.hpp"

namespace qv {

namespace detail {

std::string system_error_text(std::error_code code) { return code.message(); }

OsErrorKind os_error_kind(std::error_code code) {
    // asio reports socket errors in its own category, with the same errno values.
    if (std::string_view(code.category().name()) == "asio.system") code = {code.value(), std::system_category()};
    return portable_os_error_kind(code);
}

}  // namespace detail

bool is_not_found(std::error_code code) {
    // ENOTDIR counts too: if a parent in the path is a regular file, nothing can exist below it.
    return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_env_var(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

namespace {

// Call this straight after the failing call, since a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class PosixWritingFile final : public WritingFile {
public:
    explicit PosixWritingFile(int fd) : fd_(fd) {}
    PosixWritingFile(const PosixWritingFile&) = delete;
    PosixWritingFile& operator=(const PosixWritingFile&) = delete;
    ~PosixWritingFile() override {
        // An error here is lost; only an explicit close() reports it.
        if (fd_ >= 0) ::close(fd_);
    }

    // One ::write may take only part of the bytes, so the rest is retried: if 4096 of 10000 go
    // out, the next pass offers 5904. On failure, an earlier part may already be in the file.
    Result<void, std::error_code> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(last_error());
            // Without this, a write that makes no progress would loop forever.
            if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<void, std::error_code> flush_to_disk() override {
        if (::fsync(fd_) != 0) return std::unexpected(last_error());
        return {};
    }
    Result<void, std::error_code> close() override {
        // The descriptor is gone after close() whatever it reports; never close it twice.
        if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error());
        return {};
    }

private:
    int fd_;
};

}  // namespace

Result<std::unique_ptr<WritingFile>, std::error_code> create_writing_file(const fs::path& path, FileAccess access) {
    // Secrets get mode 0600 from the file's first moment.
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    // O_EXCL makes an existing path an error (EEXIST) instead of opening it, so the mode applies
    // to a file made here. The umask can still clear bits of it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return std::make_unique<PosixWritingFile>(fd);
}

Result<std::unique_ptr<WritingFile>, std::error_code> create_or_truncate_file(const fs::path& path) {
    // Old contents are gone as soon as this succeeds; an existing file keeps its permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    return std::make_unique<PosixWritingFile>(fd);
}

Result<void, std::error_code> check_file_writable(const fs::path& path) {
    // With neither O_CREAT nor O_TRUNC, a missing file is an error and an existing one keeps its
    // contents.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    ::close(fd);
    return {};
}

Result<void, std::error_code> replace_file(const fs::path& from, const fs::path& to) {
    // rename swaps the target in one step but cannot cross file systems; that fails with EXDEV.
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace qv
