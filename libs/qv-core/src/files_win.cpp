#include "qv/core/files.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "os_error_kind.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "winsock_error_name.hpp"

namespace qv {

namespace detail {

std::string system_error_text(std::error_code code) {
    // asio reports socket errors in its own category, with the same Windows codes.
    const bool system_code =
        code.category() == std::system_category() || std::string_view(code.category().name()) == "asio.system";
    if (!system_code) return code.message();
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const win::unique_local owned(buffer);
    const std::string number = " (os error " + std::to_string(code.value()) + ")";
    if (length == 0 || buffer == nullptr) {
        // The C runtime's text for such a code is only the category's name
        // ("asio.system error"): name the code at least.
        return win::winsock_error_name(code.value()).value_or("unknown error") + number;
    }
    std::wstring text(buffer, length);
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    return wide_to_utf8(text) + number;
}

OsErrorKind os_error_kind(std::error_code code) {
    if (is_not_found(code)) return OsErrorKind::not_found;
    // asio reports socket errors in its own category, with the same Windows codes.
    const bool system_code =
        code.category() == std::system_category() || std::string_view(code.category().name()) == "asio.system";
    if (!system_code) return portable_os_error_kind(code);
    switch (code.value()) {
    case ERROR_ACCESS_DENIED:
    case WSAEACCES: return OsErrorKind::denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return OsErrorKind::in_use;
    case WSAEADDRINUSE: return OsErrorKind::address_in_use;
    default: return OsErrorKind::other;
    }
}

}  // namespace detail

bool is_not_found(std::error_code code) {
    if (code.category() == std::system_category()) {
        return code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND;
    }
    return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

std::optional<std::string> env_var(const char* name) {
    const std::wstring wide_name = utf8_to_wide(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // Wine answers 0 for a variable set to the empty value, which is set all the same.
    if (needed == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(needed, L'\0');
    const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    if (written == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(written);
    return wide_to_utf8(value);
}

void set_env_var(const char* name, const std::optional<std::string>& value) {
    const std::wstring wide_name = utf8_to_wide(name);
    const std::wstring wide_value = value ? utf8_to_wide(*value) : std::wstring();
    // The C runtime's copy first (an empty value removes the variable there),
    // then the process block, so that the block is exact.
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
}

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

class WinWritingFile final : public WritingFile {
public:
    explicit WinWritingFile(win::unique_file file) : file_(std::move(file)) {}

    Result<void, std::error_code> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file_.get(), bytes.data(), piece, &written, nullptr)) return std::unexpected(last_error());
            if (written == 0) return std::unexpected(std::error_code(ERROR_WRITE_FAULT, std::system_category()));
            bytes.remove_prefix(written);
        }
        return {};
    }
    Result<void, std::error_code> flush_to_disk() override {
        if (!FlushFileBuffers(file_.get())) return std::unexpected(last_error());
        return {};
    }
    Result<void, std::error_code> close() override {
        if (!CloseHandle(file_.release())) return std::unexpected(last_error());
        return {};
    }

private:
    win::unique_file file_;
};

}  // namespace

Result<std::unique_ptr<WritingFile>, std::error_code> create_writing_file(const fs::path& path, FileAccess) {
    // The user's profile folders already admit only the user (and the
    // system); a new file inherits that, so secrets need nothing more.
    win::unique_file file(
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(last_error());
    return std::make_unique<WinWritingFile>(std::move(file));
}

Result<std::unique_ptr<WritingFile>, std::error_code> create_or_truncate_file(const fs::path& path) {
    win::unique_file file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(last_error());
    return std::make_unique<WinWritingFile>(std::move(file));
}

Result<void, std::error_code> check_file_writable(const fs::path& path) {
    // The sharing create_or_truncate_file asks for, so that what it would
    // meet (a program that holds the file without letting it be written) is
    // met here.
    win::unique_file file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(last_error());
    return {};
}

Result<void, std::error_code> replace_file(const fs::path& from, const fs::path& to) {
    // While another process or thread replaces or reads the same target,
    // Windows refuses the move for a moment (access denied or a sharing
    // violation); the file is fine, so try again for up to about a second.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
        Sleep(attempt < 10 ? 1 : 20);
    }
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace qv
