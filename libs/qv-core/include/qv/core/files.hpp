#pragma once
// File and environment services with the same meaning on Windows and Linux:
// paths are UTF-8 at the interface, error texts come from the OS in UTF-8.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qv/core/error.hpp"

namespace qv {

namespace fs = std::filesystem;

// An operation on `path` failed with the operating system's `code`.
struct FileError {
    fs::path path;
    std::error_code code;
};

// The path as the operating system displays it, in UTF-8.
std::string path_text(const fs::path& path);
fs::path path_from_utf8(std::string_view text);

// Why an operation failed, for the programs' Chinese messages: a common
// cause (not found, a folder where a file was meant, access denied, in use,
// a port taken) in the programs' words, then "：" and the operating system's
// own description; that description alone for any other cause. UTF-8.
std::string os_error_text(std::error_code code);

// True for "no such file" and "no such folder on the path".
bool is_not_found(std::error_code code);

// An environment variable read as UTF-16 on Windows; nothing when unset.
std::optional<std::string> env_var(const char* name);

// Sets (or, with nothing, removes) a variable of this process, for every
// reader: on Windows both the process block (GetEnvironmentVariable) and the
// C runtime's copy (getenv), through the wide-character interfaces.
void set_env_var(const char* name, const std::optional<std::string>& value);

// The folder of the programs' own files (credential, identity, logs, ...):
// `Quillvane` in the roaming application-data folder (APPDATA), or in the
// temporary folder when that is unset or empty.
fs::path app_data_folder();

// The line a program says at start when APPDATA is set but holds no folder
// (blank, or no text): app_data_folder passes over it for the temporary
// folder, where none of the files kept so far (the known hosts, the password,
// the identity) are. Nothing when it is unset or names a folder.
std::optional<std::string> app_data_note(const std::optional<std::string>& appdata);

Result<std::string, std::error_code> read_file(const fs::path& path);

// Moves `from` over `to` in one step, replacing an existing `to`.
Result<void, std::error_code> replace_file(const fs::path& from, const fs::path& to);

// Who may read a file the program writes. `OwnerOnly` is for secrets: on Linux
// the file is created with mode 0600 from its first moment; on Windows the
// program's files live in the user's profile, whose permissions already keep
// other users out.
enum class FileAccess { Default, OwnerOnly };

// A new file open for writing. Each step reports its own failure, closing
// too: a file whose close failed may not hold what was written.
class WritingFile {
public:
    virtual ~WritingFile() = default;
    virtual Result<void, std::error_code> write(std::string_view bytes) = 0;
    // Forces what was written out of the caches onto the disk.
    virtual Result<void, std::error_code> flush_to_disk() = 0;
    virtual Result<void, std::error_code> close() = 0;
};

// Creates the new file `path` with the given access; fails when it exists.
using CreateWritingFile = Result<std::unique_ptr<WritingFile>, std::error_code> (*)(const fs::path& path,
                                                                                     FileAccess access);
// The operating system's files.
Result<std::unique_ptr<WritingFile>, std::error_code> create_writing_file(const fs::path& path, FileAccess access);

// Opens `path` for writing by its full (on Windows, wide) name: a new file,
// or an existing one emptied. For files the user names, which are meant to be
// written over; the programs' own files go through write_file_replacing.
Result<std::unique_ptr<WritingFile>, std::error_code> create_or_truncate_file(const fs::path& path);
// Whether the existing file `path` may be opened for writing now (not
// read-only, not held by another program without sharing, not denied to
// this user), without changing it: the check before a run that will empty it.
Result<void, std::error_code> check_file_writable(const fs::path& path);

// Writes `contents` to a temporary file beside `target` whose name is unique
// to this call and ends in ".tmp", forces it onto the disk, then moves it over
// `target`: readers see the old or the new file, never a mix, a power loss
// never leaves an empty or partial `target`, and two writers never share a
// temporary file. On failure the temporary file is removed and `target` is
// untouched. `create` makes the temporary file (tests pass one whose steps fail).
Result<void, FileError> write_file_replacing(const fs::path& target, std::string_view contents,
                                             FileAccess access = FileAccess::Default,
                                             CreateWritingFile create = create_writing_file);

// Creates `folder` and its missing ancestors.
Result<void, FileError> create_folders(const fs::path& folder);

}  // namespace qv
