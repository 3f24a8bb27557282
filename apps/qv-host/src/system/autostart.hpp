#pragma once
// Starting with the user's log-on: which arguments travel into the autostart
// command line, how that line is written, and how the scheduled task is
// asked for. The Windows side (autostart_win.cpp) runs schtasks and writes
// the Run value.
#include <string>
#include <string_view>
#include <vector>

#include "base/options.hpp"
#include "qv/core/files.hpp"

namespace qv::host {

inline constexpr std::string_view autostart_task_name = "Quillvane2 Host";
inline constexpr std::string_view run_value_name = "Quillvane2Host";
inline constexpr std::wstring_view run_key_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Keeps, in order, --fps, --monitor, --server, --auth-file, --code-file and
// --identity-file with the argument after each, and --no-skip, --new-code and
// --no-server alone. A value option without a value is dropped; an argument
// taken as a value is not looked at as an option.
Args autostart_args(ArgSpan arguments);

// The program in double quotes, " --autostart", then every kept argument
// quoted the standard Windows way; --takeover and --autostart are skipped.
std::string autostart_command_line(const fs::path& program, ArgSpan kept);

// A task with the highest privileges starts whatever file lies at the
// program's path elevated and without asking: that is only safe when
// ordinary users cannot replace the file, that is below one of the given
// folders (Program Files, the system folder). Compared without regard to case.
bool program_in_protected_folder(const fs::path& program, const std::vector<fs::path>& protected_folders);

// The arguments of "schtasks" that create the log-on task for the command line.
Args schtasks_create_args(std::string_view command_line, bool highest_privileges);

// The tray's notice after the task could only be made without elevation.
inline constexpr std::string_view autostart_not_elevated_notice =
    "程序不在 Program Files 或系统目录里，别的账户可以替换它，所以开机任务不以最高权限运行。"
    "想开机即有管理员权限：把程序放进 Program Files 后再勾一次。";

}  // namespace qv::host
