#include <windows.h>
#include <shellapi.h>

#include <string>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/program_path.hpp"

namespace qv::winui {

std::optional<std::filesystem::path> own_program_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 32768) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // Cut short: the path did not fit.
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

std::vector<std::string> program_arguments() {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    const win::unique_local owned(list);
    std::vector<std::string> args;
    if (list == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(wide_to_utf8(list[i]));
    return args;
}

}  // namespace qv::winui
