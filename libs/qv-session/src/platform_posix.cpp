// File services of received files on Linux (tests and tools).
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "file_writes.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/received_file.hpp"

namespace qv::session {
namespace {

// Call it right after the failed system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// Only builds the path and creates nothing. Without USERPROFILE it is relative to the working
// directory: "./Downloads/Quillvane".
fs::path receive_dir() {
    const char* profile = std::getenv("USERPROFILE");
    const fs::path base = profile ? fs::path(profile) : fs::path(".");
    return base / "Downloads" / "Quillvane";
}

std::string process_id_text() { return std::to_string(::getpid()); }

struct NativeFile {
    int fd;
};

void NativeFileDeleter::operator()(NativeFile* file) const {
    ::close(file->fd);
    delete file;
}

void discard_native(NativeFilePtr file, const fs::path& path) {
    // An open file does not hold its name here.
    file.reset();
    std::error_code ignored;
    // Also reached without an open file, to delete by name alone; a file that is already gone is
    // no error.
    fs::remove(path, ignored);
}

Result<NativeFilePtr, std::error_code> create_native_file(const fs::path& path) {
    // O_EXCL makes the check and the creation one step: an existing name gives EEXIST, which
    // unique_target_path sees as file_exists and answers with the next number.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    return NativeFilePtr(new NativeFile{fd});
}

Result<void, std::error_code> write_native(NativeFile& file, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(file.fd, data.data(), data.size());
        // An interrupted call wrote nothing, so the same span is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        // Without this a write that takes nothing would repeat forever.
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        // A write may take only part: of 10 bytes with 4 taken, the last 6 go into the next round.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, std::error_code> flush_native(NativeFile& file) {
    if (::fsync(file.fd) != 0) return std::unexpected(last_error());
    return {};
}

Result<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Other errors, EEXIST for a taken name among them, go to the caller; only a missing flag or
    // system call leads to the link below.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // File systems without the flag: a hard link fails when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    ::unlink(from.c_str());
    // Success even if the unlink failed: the data is then complete under the new name, with the
    // old name left beside it.
    return {};
}

}  // namespace qv::session
