#include <windows.h>

#include <string>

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

}  // namespace qv::winui
