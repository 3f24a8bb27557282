#pragma once
// An exclusive lock that cooperating processes take on a lock file of its
// own, so the file it guards can be replaced while the lock is held. The
// operating system drops the lock when its holder ends, even by a crash.
#include <chrono>
#include <filesystem>
#include <memory>

#include "qv/core/error.hpp"

namespace qv::winui {

class FileLock {
public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Releases the lock.
    ~FileLock();

    // The platform's open lock file, defined by each platform's implementation.
    struct Native;

private:
    friend Result<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds patience);
    explicit FileLock(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

// Opens or creates `path` and waits up to `patience` for its exclusive lock.
// Two opens conflict even within one process. Fails when the file cannot be
// opened or another holder keeps the lock for longer.
Result<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds patience);

}  // namespace qv::winui
