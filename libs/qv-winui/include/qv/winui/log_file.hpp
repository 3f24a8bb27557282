#pragma once
// Where each program keeps its files and its log, and the file primitives the
// log writer uses: rotation once at start, and an append-only open per line.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "qv/core/error.hpp"

namespace qv::winui {

// <app_data_folder()>\log\<name>.log ("qv-host", "qv-viewer").
std::filesystem::path log_file_path(std::string_view program_name);

// Logs larger than this are moved aside at start.
inline constexpr std::uintmax_t log_rotate_size = 2 * 1024 * 1024;

// When the file is larger than log_rotate_size, moves <name>.log over
// <name>.log.1 in one rename; otherwise leaves it. A missing file is an error
// the callers ignore.
Result<void> rotate_log(const std::filesystem::path& path);

// A file opened for appending only, shared for reading, writing and deletion
// so that readers and a rotating program never find it locked.
class AppendFile {
public:
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // One write call with all of `data`, so concurrent writers never
    // interleave inside a line. True when everything was written.
    bool write(std::string_view data);

    // The platform's open file (a descriptor, or a Windows file handle in its
    // owner type), defined by each platform's implementation.
    struct Native;

private:
    friend Result<AppendFile, std::error_code> open_append(const std::filesystem::path& path);
    explicit AppendFile(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

// Creates the folder (ignoring failure), then opens or creates the file for appending.
Result<AppendFile, std::error_code> open_append(const std::filesystem::path& path);

// open_append and one write of `data`; false when either failed.
bool append_to_file(const std::filesystem::path& path, std::string_view data);

}  // namespace qv::winui
