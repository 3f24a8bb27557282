#pragma once
// Windows only: the log-on task through schtasks, with the per-user Run value
// as the fallback.
#include "system/autostart.hpp"

namespace qv::host {

enum class AutostartInstall {
    Failed,
    ElevatedTask,  // the task runs with the highest privileges
    PlainTask,     // the program lies where ordinary users can replace it: no highest privileges
    RunValue,      // the task was refused; the Run value starts the program instead
};

// Runs the system's schtasks without a window; true when it exited with 0.
bool run_schtasks(ArgSpan arguments);
AutostartInstall install_autostart_detailed(ArgSpan kept);
bool install_autostart(ArgSpan kept);
bool delete_run_value();
bool uninstall_autostart();
bool autostart_installed();
// The tray's "开机自动启动".
void toggle_autostart();

}  // namespace qv::host
