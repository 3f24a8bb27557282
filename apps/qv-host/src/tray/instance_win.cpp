#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "../main/shared_state.hpp"
#include "instance.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/elevation.hpp"
#include "qv/winui/firewall.hpp"
#include "qv/winui/program_path.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/toast.hpp"
#include "tray_win.hpp"

namespace qv::host {

namespace {

constexpr const wchar_t* instance_mutex_name = L"Local\\Quillvane2Host";

// The mutex while this process owns it; guarded so that the elevated
// restart can give it up from any thread.
std::mutex instance_guard;
win::unique_handle instance_mutex;

}  // namespace

bool create_instance_mutex() {
    win::unique_handle mutex(CreateMutexW(nullptr, TRUE, instance_mutex_name));
    if (!mutex) return true;  // nothing to coordinate with: carry on as if alone
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    std::lock_guard lock(instance_guard);
    instance_mutex = std::move(mutex);
    return true;
}

bool instance_running() {
    win::unique_handle mutex(CreateMutexW(nullptr, FALSE, instance_mutex_name));
    return mutex && GetLastError() == ERROR_ALREADY_EXISTS;
}

bool take_over_instance() {
    if (create_instance_mutex()) return true;
    for (int round = 0; round < 300; ++round) {
        Sleep(100);
        if (create_instance_mutex()) return true;
        if (round % 5 == 0) {
            if (HWND running = FindWindowW(tray_window_class, nullptr)) PostMessageW(running, WM_CLOSE, 0, 0);
        }
    }
    return false;
}

bool relaunch_host_elevated(const Args& arguments_after_program) {
    return winui::relaunch_elevated(elevated_relaunch_args(arguments_after_program));
}

namespace {

// Makes sure the old instance is gone even if its loop never ends.
void exit_watchdog() {
    name_this_thread(L"qv-exit-watchdog");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ExitProcess(0);
}

}  // namespace

void restart_elevated() {
    if (winui::is_elevated()) {
        winui::notify("已经是管理员", "当前进程已经具备管理员权限。");
        return;
    }
    const auto args = arguments_after_program(winui::program_arguments());
    if (!relaunch_host_elevated(args)) {
        (void)winui::set_elevate_setting("no");
        winui::notify("提权失败", "用户取消了 UAC，或系统拒绝启动。\n没有管理员权限，任务管理器这类窗口仍收不到键鼠。");
        return;
    }
    (void)winui::set_elevate_setting("auto");
    // The new instance runs with --takeover: give the mutex up before asking
    // this one's loop to end, so it can start at once.
    {
        std::lock_guard lock(instance_guard);
        instance_mutex.reset();
    }
    try {
        std::thread(exit_watchdog).detach();
    } catch (const std::system_error&) {
    }
    host_flags().request_exit();
    close_tray_window();
}

Result<void> start_firewall_thread() {
    try {
        std::thread([] {
            const auto program = winui::own_program_path();
            if (!program) return;
            if (auto added = winui::ensure_firewall_rule(*program); added) {
                log::info("qv_host", "防火墙：已放行 {}", path_text(*program));
            } else {
                log::warn("qv_host", "防火墙：未能自动放行（{}）。P2P 直连可能失败，请用管理员身份重启一次。",
                          added.error().display());
            }
        }).detach();
    } catch (const std::system_error& error) {
        return fail("启动防火墙线程失败", error.what());
    }
    return {};
}

}  // namespace qv::host
