#include "qv/core/files.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace qv {

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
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

std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t mixed = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(now) ^
                                (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    return fmt::format("{:016x}", mixed);
}

}  // namespace

Result<void, FileError> write_file_replacing(const fs::path& target, std::string_view contents, FileAccess access) {
    fs::path temporary = target;
    temporary += path_from_utf8("." + unique_suffix() + ".tmp");
    if (access == FileAccess::OwnerOnly) {
        // The stream below keeps the permissions of the file it truncates.
        if (auto created = create_owner_only_file(temporary); !created) {
            return std::unexpected(FileError{temporary, created.error()});
        }
    }
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(FileError{temporary, std::make_error_code(std::errc::permission_denied)});
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return std::unexpected(FileError{temporary, std::make_error_code(std::errc::io_error)});
        }
    }
    if (auto moved = replace_file(temporary, target); !moved) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(FileError{target, moved.error()});
    }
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
