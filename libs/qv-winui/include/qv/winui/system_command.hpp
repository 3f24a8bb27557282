#pragma once
// Windows only. System commands (netsh, schtasks, ipconfig) are started by
// their full path in the system folder, never looked up by name: the host
// runs elevated, and a program of the same name planted beside it or on the
// search path must not run in their place.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qv::winui {

// The system folder (GetSystemDirectoryW), empty when it cannot be read.
std::filesystem::path system_folder();

// Runs <folder>\<program>.exe with `arguments`, each quoted for the Windows
// command line, without a window and with its standard handles on the null
// device, and waits for it. True when it started and exited with code 0.
bool run_system_command(const std::filesystem::path& folder, std::string_view program,
                        std::span<const std::string> arguments);

// The same in the system folder.
bool run_system_command(std::string_view program, std::span<const std::string> arguments);

}  // namespace qv::winui
