#pragma once
// Names under which a file that is about to be replaced is kept.
#include <cstdint>
#include <optional>

#include "qv/core/files.hpp"

namespace qv::host {

// `file` with its extension ".x" replaced by "x.bak-<seconds>"
// (code.txt -> code.txt.bak-1700000000). When that name is taken, "-2",
// "-3", ... is appended, so an earlier backup is never overwritten.
fs::path unique_backup_path(const fs::path& file, std::int64_t unix_seconds);

// Moves `file` to unique_backup_path(file, unix_seconds) with the system's
// own rename (the C++ library's reports a missing file as an input/output
// error under MinGW). Gives the backup's path, nothing when there was no file
// to move, or the rename's error with the backup's path, the file then being
// where it was.
Result<std::optional<fs::path>, FileError> set_aside(const fs::path& file, std::int64_t unix_seconds);

// Whole seconds since 1970 by the system clock.
std::int64_t unix_seconds_now();

}  // namespace qv::host
