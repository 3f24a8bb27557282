#include "qv/core/files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "os_error_kind.hpp"
#include "qv/core/command_line.hpp"
#include "qv/core/utf.hpp"

namespace qv {

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

namespace detail {

OsErrorKind portable_os_error_kind(std::error_code code) {
    if (is_not_found(code)) return OsErrorKind::not_found;
    if (code == std::errc::is_a_directory) return OsErrorKind::folder;
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return OsErrorKind::denied;
    if (code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy) return OsErrorKind::in_use;
    if (code == std::errc::address_in_use) return OsErrorKind::address_in_use;
    return OsErrorKind::other;
}

}  // namespace detail

std::string os_error_text(std::error_code code) {
    std::string text = detail::system_error_text(code);
    std::string_view words;
    switch (detail::os_error_kind(code)) {
    case detail::OsErrorKind::not_found: words = "找不到这个文件或文件夹"; break;
    case detail::OsErrorKind::folder: words = "这是一个文件夹，不是文件"; break;
    case detail::OsErrorKind::denied: words = "没有访问权限"; break;
    case detail::OsErrorKind::in_use: words = "正被别的程序占用"; break;
    case detail::OsErrorKind::address_in_use: words = "端口已被别的程序占用"; break;
    case detail::OsErrorKind::other: return text;
    }
    return fmt::format("{}：{}", words, text);
}

namespace {

fs::path temporary_app_data_folder() {
    std::error_code ignored;
    return fs::temp_directory_path(ignored) / "Quillvane";
}

}  // namespace

fs::path app_data_folder() {
    // Read as every variable is: an empty value is no folder (it would make a relative path).
    if (const auto roaming = cli::env_text("APPDATA")) return path_from_utf8(*roaming) / "Quillvane";
    return temporary_app_data_folder();
}

std::optional<std::string> app_data_note(const std::optional<std::string>& appdata) {
    if (!appdata || cli::trimmed_value(appdata)) return std::nullopt;
    const bool blank = trim_white_space(*appdata).empty();
    return cli::env_value_note(
        "APPDATA", *appdata, blank ? "是空白" : "不是有效的文本",
        fmt::format("程序的文件改放在 {}，以前记下的都不在那里", path_text(temporary_app_data_folder())));
}

Result<std::string, std::error_code> read_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // ifstream hides the reason; ask the file system for it.
        std::error_code status_ec;
        if (!fs::exists(path, status_ec)) {
            return std::unexpected(status_ec ? status_ec : std::make_error_code(std::errc::no_such_file_or_directory));
        }
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
    return contents;
}

namespace {

// Temporary files are named `<target name>.<suffix>.tmp`.
constexpr std::size_t suffix_digits = 16;
constexpr std::string_view temporary_ending = ".tmp";

std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t mixed = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(now) ^
                                (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    return fmt::format("{:0{}x}", mixed, suffix_digits);
}

// A save younger than this may still be running in another process.
constexpr auto stale_temporary_age = std::chrono::minutes(1);

// `<target name>.<16 lowercase hex digits>.tmp`, as the savers name their
// temporary files, and nothing else.
bool is_temporary_of(std::string_view name, std::string_view target_name) {
    if (name.size() != target_name.size() + 1 + suffix_digits + temporary_ending.size()) return false;
    if (!name.starts_with(target_name) || name[target_name.size()] != '.' || !name.ends_with(temporary_ending)) {
        return false;
    }
    const std::string_view digits = name.substr(target_name.size() + 1, suffix_digits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A crash between writing a temporary file and moving it over its target
// leaves the temporary file behind; the next save of that target removes
// such leftovers. Nothing here can fail the save.
void remove_stale_temporaries(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string target_name = path_text(target.filename());
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temporary_of(path_text(it->path().filename()), target_name)) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || now - written < stale_temporary_age) continue;
        fs::remove(it->path(), entry_ec);
    }
}

}  // namespace

namespace {

// Writes, forces to disk and closes; the file is closed also on failure.
Result<void, std::error_code> write_durably(WritingFile& file, std::string_view contents) {
    auto written = file.write(contents);
    if (written) written = file.flush_to_disk();
    auto closed = file.close();
    if (!written) return written;
    return closed;
}

}  // namespace

Result<void, FileError> write_file_replacing(const fs::path& target, std::string_view contents, FileAccess access,
                                             CreateWritingFile create) {
    fs::path temporary = target;
    temporary += path_from_utf8("." + unique_suffix() + std::string(temporary_ending));
    auto file = create(temporary, access);
    if (!file) return std::unexpected(FileError{temporary, file.error()});
    if (auto written = write_durably(**file, contents); !written) {
        file->reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(FileError{temporary, written.error()});
    }
    file->reset();
    if (auto moved = replace_file(temporary, target); !moved) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(FileError{target, moved.error()});
    }
    remove_stale_temporaries(target);
    return {};
}

Result<void, FileError> create_folders(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(FileError{folder, ec});
    return {};
}

}  // namespace qv
