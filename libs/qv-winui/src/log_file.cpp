#include "qv/winui/log_file.hpp"

#include <fmt/format.h>

#include "qv/core/files.hpp"

namespace qv::winui {

std::filesystem::path log_file_path(std::string_view program_name) {
    return app_data_folder() / "log" / path_from_utf8(std::string(program_name) + ".log");
}

Result<void> rotate_log(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return fail(fmt::format("读取 {} 的大小失败", path_text(path)), os_error_text(ec));
    if (size <= log_rotate_size) return {};
    fs::path older = path;
    older.replace_extension(".log.1");
    if (auto moved = replace_file(path, older); !moved) {
        return fail(fmt::format("把 {} 移到 {} 失败", path_text(path), path_text(older)), os_error_text(moved.error()));
    }
    return {};
}

bool append_to_file(const std::filesystem::path& path, std::string_view data) {
    auto file = open_append(path);
    return file && file->write(data);
}

}  // namespace qv::winui
