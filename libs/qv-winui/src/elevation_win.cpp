#include <windows.h>
#include <shellapi.h>

#include <optional>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/command_line.hpp"
#include "qv/winui/elevation.hpp"
#include "qv/winui/elevation_win.hpp"
#include "qv/winui/program_path.hpp"

namespace qv::winui {
namespace {

// Nothing when the token cannot be queried.
std::optional<bool> token_elevated(HANDLE process) {
    win::unique_handle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return std::nullopt;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) return std::nullopt;
    return elevation.TokenIsElevated != 0;
}

}  // namespace

bool is_elevated() { return token_elevated(GetCurrentProcess()).value_or(false); }

std::uint8_t foreground_window_elevated() {
    const HWND window = GetForegroundWindow();
    if (window == nullptr) return foreground_not_elevated;
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    if (process_id == 0 || process_id == GetCurrentProcessId()) return foreground_not_elevated;
    const win::unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (!process) return foreground_unknown;
    const auto elevated = token_elevated(process.get());
    if (!elevated) return foreground_unknown;
    return *elevated ? foreground_elevated : foreground_not_elevated;
}

namespace {

// ShellExecuteExW with the verb "runas"; false when it was declined or failed.
bool shell_execute_run_as(const std::filesystem::path& program, const std::wstring& parameters,
                          win::unique_handle& process) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return false;
    process.reset(info.hProcess);
    return true;
}

}  // namespace

bool shell_run_as(const std::filesystem::path& program, const std::wstring& parameters) {
    win::unique_handle started;  // not waited for
    return shell_execute_run_as(program, parameters, started);
}

win::unique_handle shell_run_as_process(const std::filesystem::path& program, const std::wstring& parameters) {
    // An executable started this way always comes with its process handle.
    win::unique_handle started;
    if (!shell_execute_run_as(program, parameters, started)) return {};
    return started;
}

bool relaunch_elevated(std::span<const std::string> arguments, const ElevatedLauncher& launch) {
    const auto program = own_program_path();
    if (!program) return false;
    return launch(*program, utf8_to_wide(windows_command_line(arguments)));
}

bool relaunch_elevated(std::span<const std::string> arguments) { return relaunch_elevated(arguments, shell_run_as); }

WaitedCopy run_elevated_waiting(std::span<const std::string> arguments, std::chrono::milliseconds limit,
                                const ElevatedProcessStart& start) {
    const auto program = own_program_path();
    if (!program) return {};
    const win::unique_handle copy = start(*program, utf8_to_wide(windows_command_line(arguments)));
    if (!copy) return {};
    const DWORD waited = WaitForSingleObject(copy.get(), static_cast<DWORD>(limit.count()));
    if (waited == WAIT_TIMEOUT) return {WaitedCopy::State::still_running};
    DWORD code = 1;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(copy.get(), &code)) code = 1;
    return {WaitedCopy::State::ended, static_cast<int>(code)};
}

WaitedCopy run_elevated_waiting(std::span<const std::string> arguments, std::chrono::milliseconds limit) {
    return run_elevated_waiting(arguments, limit, shell_run_as_process);
}

}  // namespace qv::winui
