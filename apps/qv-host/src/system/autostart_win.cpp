/*
 * Installs, removes and detects autostart on Windows, and switches it from one toggle that reports
 * the outcome as a notification. Installing tries a scheduled task first and falls back to the
 * current user's Run value when schtasks fails. Detecting and removing therefore look at both
 * places. The toggle asks for the present state first, then either uninstalls or installs with the
 * filtered arguments of the running program.
 */
#include <windows.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/program_path.hpp"
#include "qv/winui/system_command.hpp"
#include "qv/winui/toast.hpp"
#include "system/autostart_win.hpp"

namespace qv::host {

bool run_schtasks(ArgSpan arguments) { return winui::run_system_command("schtasks", arguments); }

namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<fs::path> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) folder = fs::path(path);
    // The buffer has to be freed even when the lookup failed; CoTaskMemFree accepts null. The
    // fs::path above already holds its own copy.
    CoTaskMemFree(path);
    return folder;
}

// Folders whose files ordinary users cannot replace.
std::vector<fs::path> protected_folders() {
    std::vector<fs::path> folders;
    // These folders can coincide or be unavailable, depending on the bitness of Windows and the
    // process. A failed lookup is left out and a duplicate only repeats a comparison.
    for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64}) {
        if (auto folder = known_folder(*id)) folders.push_back(*folder);
    }
    if (auto system = winui::system_folder(); !system.empty()) folders.push_back(system);
    return folders;
}

bool write_run_value(std::string_view command_line) {
    win::unique_registry_key key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(run_key_path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring value = utf8_to_wide(command_line);
    const std::wstring name = utf8_to_wide(run_value_name);
    // The registry wants the size in bytes with the terminating null included: a line of 10 UTF-16
    // units is stored as 22 bytes.
    return RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

AutostartInstall install_autostart_detailed(ArgSpan kept) {
    const auto program = winui::own_program_path();
    if (!program) return AutostartInstall::Failed;
    const std::string command_line = autostart_command_line(*program, kept);
    const bool highest = program_in_protected_folder(*program, protected_folders());
    // The Run value is removed only once the task exists. Left in place, it would start the
    // program a second time at log-on; removed earlier, a failing schtasks would cost the user an
    // entry that worked.
    if (run_schtasks(schtasks_create_args(command_line, highest))) {
        (void)delete_run_value();
        return highest ? AutostartInstall::ElevatedTask : AutostartInstall::PlainTask;
    }
    return write_run_value(command_line) ? AutostartInstall::RunValue : AutostartInstall::Failed;
}

bool install_autostart(ArgSpan kept) { return install_autostart_detailed(kept) != AutostartInstall::Failed; }

bool delete_run_value() {
    win::unique_registry_key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(run_key_path).c_str(), 0, KEY_SET_VALUE, key.put()) !=
        ERROR_SUCCESS) {
        return false;
    }
    return RegDeleteValueW(key.get(), utf8_to_wide(run_value_name).c_str()) == ERROR_SUCCESS;
}

bool uninstall_autostart() {
    const Args remove_task = {"/delete", "/tn", std::string(autostart_task_name), "/f"};
    // Both removals run before their results are combined. Calling them inside the || would skip
    // the Run value whenever the task was deleted. One success is enough to report success.
    const bool task = run_schtasks(remove_task);
    const bool value = delete_run_value();
    return task || value;
}

namespace {

bool task_exists() {
    const Args query = {"/query", "/tn", std::string(autostart_task_name)};
    return run_schtasks(query);
}

}  // namespace

bool autostart_installed() {
    if (task_exists()) return true;
    win::unique_registry_key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(run_key_path).c_str(), 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS) {
        return false;
    }
    // With no data buffer, the query only reports the value's size in bytes.
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), utf8_to_wide(run_value_name).c_str(), nullptr, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    // An empty string with its terminator takes 2 bytes and counts as not installed; a single
    // character already makes 4.
    return size > 2;
}

void toggle_autostart() {
    constexpr std::string_view title = "开机自启";
    if (autostart_installed()) {
        winui::notify(title,
                      uninstall_autostart() ? "已关闭：下次开机不会自动启动。" : "设置失败（可能需要管理员权限）。");
        return;
    }
    // The task or Run value gets the options this run was started with, as far as autostart_args
    // keeps them, so changing them later means switching autostart off and on again.
    switch (install_autostart_detailed(autostart_args(arguments_after_program(winui::program_arguments())))) {
    case AutostartInstall::Failed: winui::notify(title, "设置失败（可能需要管理员权限）。"); break;
    case AutostartInstall::ElevatedTask:
        winui::notify(title, "已开启：下次开机自动以管理员身份启动，不弹 UAC。");
        break;
    case AutostartInstall::PlainTask:
        winui::notify(title, fmt::format("已开启（普通权限）。{}", autostart_not_elevated_notice));
        break;
    case AutostartInstall::RunValue:
        winui::notify(title,
                      "已开启，但走的是注册表方式：下次开机会弹一次管理员确认。\n"
                      "想免掉这一步：先用托盘「以管理员身份重启」，再回来勾一次。");
        break;
    }
}

}  // namespace qv::host
