#pragma once
// Windows only. Input sent by an unelevated program never reaches elevated
// windows, so the host checks elevation and can start itself again elevated.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace qv::winui {

// Whether this process's token is elevated.
bool is_elevated();

inline constexpr std::uint8_t foreground_not_elevated = 0;  // also: no window, or one of this process
inline constexpr std::uint8_t foreground_elevated = 1;
inline constexpr std::uint8_t foreground_unknown = 2;  // its process or token cannot be queried

std::uint8_t foreground_window_elevated();

// Starts `program` with `parameters` (a command-line text) through the
// elevation prompt; true when the new process was started.
using ElevatedLauncher = std::function<bool(const std::filesystem::path& program, const std::wstring& parameters)>;

// ShellExecuteExW with the verb "runas" and the window shown normally.
bool shell_run_as(const std::filesystem::path& program, const std::wstring& parameters);

// Starts this program's own file again elevated with `arguments`, quoted for
// the Windows command line. False when its path cannot be found or the start
// was declined or failed.
bool relaunch_elevated(std::span<const std::string> arguments);
bool relaunch_elevated(std::span<const std::string> arguments, const ElevatedLauncher& launch);

// What came of an elevated copy that was waited for.
struct WaitedCopy {
    enum class State {
        not_started,    // declined, or the start failed
        ended,          // with `exit_code`; a copy whose end cannot be learnt counts as failed (1)
        still_running,  // not ended within the time given: left running, no longer waited for
    };
    State state = State::not_started;
    int exit_code = 1;
};

// Starts this program's own file again elevated like relaunch_elevated and
// waits up to `limit` for that copy to end.
WaitedCopy run_elevated_waiting(std::span<const std::string> arguments, std::chrono::milliseconds limit);

}  // namespace qv::winui
