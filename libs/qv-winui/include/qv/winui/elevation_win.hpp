#pragma once
// Windows only. The elevated start whose end is waited for, with the start
// itself given: tests start a plain process in its place (Wine has no UAC).
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/elevation.hpp"

namespace qv::winui {

// Starts `program` with `parameters` through the elevation prompt; the started
// process, or an empty handle when it was not started (declined, or failed).
using ElevatedProcessStart =
    std::function<win::unique_handle(const std::filesystem::path& program, const std::wstring& parameters)>;

// ShellExecuteExW with the verb "runas", the window shown normally, keeping the process handle.
win::unique_handle shell_run_as_process(const std::filesystem::path& program, const std::wstring& parameters);

WaitedCopy run_elevated_waiting(std::span<const std::string> arguments, std::chrono::milliseconds limit,
                                const ElevatedProcessStart& start);

}  // namespace qv::winui
