#include "base/backup_name.hpp"

#include <chrono>
#include <string>

namespace qv::host {

fs::path unique_backup_path(const fs::path& file, std::int64_t unix_seconds) {
    std::string extension = path_text(file.extension());
    if (extension.starts_with('.')) extension.erase(0, 1);
    fs::path base = file;
    base.replace_extension(path_from_utf8(extension + ".bak-" + std::to_string(unix_seconds)));
    std::error_code ignored;
    if (!fs::exists(base, ignored)) return base;
    for (int n = 2;; ++n) {
        fs::path candidate = base;
        candidate += path_from_utf8("-" + std::to_string(n));
        if (!fs::exists(candidate, ignored)) return candidate;
    }
}

Result<std::optional<fs::path>, FileError> set_aside(const fs::path& file, std::int64_t unix_seconds) {
    fs::path backup = unique_backup_path(file, unix_seconds);
    if (auto moved = replace_file(file, backup); !moved) {
        // Asked of the file itself: a rename's "not found" may mean the new
        // name (Wine says so of one that is too long).
        std::error_code status;
        if (!fs::exists(file, status) && !status) return std::nullopt;
        return std::unexpected(FileError{std::move(backup), moved.error()});
    }
    return backup;
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qv::host
