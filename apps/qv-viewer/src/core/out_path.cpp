/*
 * Sorts an --out path by what the file system says about it now. A failure refuses the path, a
 * text inside a success is a note for the user, and an empty optional means there is nothing to
 * say.
 */
#include "core/out_path.hpp"

#include <fmt/format.h>

#include "qv/core/files.hpp"

namespace qv::viewer {

Result<std::optional<std::string>> check_out_path(const std::string& path) {
    const fs::path file = path_from_utf8(path);
    std::error_code error;
    if (fs::is_directory(file, error)) {
        return fail(fmt::format("--out 要的是一个文件，而「{}」是文件夹", path));
    }
    const fs::path folder = file.parent_path();
    // A bare name such as "a.bin" has an empty parent, meaning the current folder, so there is no
    // folder to test.
    if (!folder.empty() && !fs::is_directory(folder, error)) {
        return fail(fmt::format("--out 的文件「{}」所在的文件夹 {} 不存在", path, path_text(folder)));
    }
    if (fs::is_regular_file(file, error)) {
        if (auto writable = check_file_writable(file); !writable) {
            return fail(fmt::format("--out 的文件「{}」已存在，但写不进去", path), os_error_text(writable.error()));
        }
        return std::optional<std::string>(fmt::format("--out 的文件「{}」已存在，连上后会被覆盖", path));
    }
    return std::optional<std::string>();
}

}  // namespace qv::viewer
