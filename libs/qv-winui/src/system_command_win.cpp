#include <windows.h>

#include <string>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/command_line.hpp"
#include "qv/winui/system_command.hpp"

namespace qv::winui {
std::filesystem::path system_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length >= buffer.size()) {
        buffer.resize(length);
        length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    }
    if (length == 0 || length >= buffer.size()) return {};
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

bool run_system_command(const std::filesystem::path& folder, std::string_view program,
                        std::span<const std::string> arguments) {
    if (folder.empty()) return false;
    const std::filesystem::path executable = folder / path_from_utf8(std::string(program) + ".exe");
    std::wstring command_line = utf8_to_wide(quote_windows_argument(path_text(executable)));
    if (!arguments.empty()) command_line += L" " + utf8_to_wide(windows_command_line(arguments));

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const win::unique_file null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_device) return false;

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device.get();
    startup.hStdOutput = null_device.get();
    startup.hStdError = null_device.get();
    PROCESS_INFORMATION process{};
    // The application name is given in full, so the system never searches
    // for the program; the command line only carries the arguments.
    if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        return false;
    }
    const win::unique_handle process_handle(process.hProcess);
    const win::unique_handle thread_handle(process.hThread);
    if (WaitForSingleObject(process_handle.get(), INFINITE) != WAIT_OBJECT_0) return false;
    DWORD exit_code = 1;
    return GetExitCodeProcess(process_handle.get(), &exit_code) && exit_code == 0;
}

bool run_system_command(std::string_view program, std::span<const std::string> arguments) {
    return run_system_command(system_folder(), program, arguments);
}

}  // namespace qv::winui
