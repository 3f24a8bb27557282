#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/shared_state.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/elevation.hpp"
#include "qv/winui/firewall.hpp"
#include "qv/winui/program_path.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/thread_name.hpp"
#include "qv/winui/toast.hpp"
#include "system/instance.hpp"
#include "system/relaunch_environment.hpp"

namespace qv::host {

namespace {

static_assert(error_access_denied == ERROR_ACCESS_DENIED && error_already_exists == ERROR_ALREADY_EXISTS);

constexpr const wchar_t* instance_mutex_name = L"Local\\Quillvane2Host";

// The mutex while this process owns it; guarded so that the elevated
// restart can give it up from any thread.
std::mutex instance_guard;
win::unique_handle instance_mutex;

// Who may open the instance mutex: the system and administrators fully, and
// the user running the host for waiting on it and asking its state, whatever
// the integrity level of the host that made it: a host with normal rights
// then sees an elevated one instead of being refused. Empty when it cannot be
// built; the system's default applies then.
win::unique_local instance_mutex_security() {
    win::unique_handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::byte> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) return {};
    const win::unique_local sid_text(sid);
    const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;" + std::wstring(sid) +
                              L")S:(ML;;NW;;;ME)";  // SYNCHRONIZE | MUTANT_QUERY_STATE; medium label
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return {};
    }
    return win::unique_local(descriptor);
}

// Creates or opens the mutex, asking only for the right to wait on it, which
// the descriptor above grants to every process of the user.
MutexAnswer open_instance_mutex(bool initially_owned, win::unique_handle& mutex) {
    const win::unique_local security = instance_mutex_security();
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.get(), FALSE};
    const HANDLE handle = CreateMutexExW(security ? &attributes : nullptr, instance_mutex_name,
                                         initially_owned ? CREATE_MUTEX_INITIAL_OWNER : 0, SYNCHRONIZE);
    const DWORD error = GetLastError();
    mutex.reset(handle);
    return mutex_answer(static_cast<bool>(mutex), error);
}

// Creates the mutex owned and keeps it when it was made now.
MutexAnswer claim_instance_mutex() {
    win::unique_handle mutex;
    const MutexAnswer answer = open_instance_mutex(true, mutex);
    if (answer == MutexAnswer::Created) {
        std::lock_guard lock(instance_guard);
        instance_mutex = std::move(mutex);
    }
    return answer;
}

}  // namespace

bool create_instance_mutex() { return owns_instance(claim_instance_mutex()); }

bool instance_running() {
    win::unique_handle mutex;
    return another_host_runs(open_instance_mutex(false, mutex));
}

bool take_over_instance() {
    const auto ask_to_close = [] {
        if (HWND running = FindWindowW(tray_window_class, nullptr)) PostMessageW(running, WM_CLOSE, 0, 0);
    };
    return take_over({claim_instance_mutex, [] { Sleep(100); }, ask_to_close});
}

bool relaunch_host_elevated(const Args& arguments_after_program) {
    return winui::relaunch_elevated(elevated_relaunch_args(arguments_after_program, environment_to_hand_over()));
}

winui::WaitedCopy run_host_elevated_waiting(const Args& arguments_after_program, std::chrono::milliseconds limit) {
    return winui::run_elevated_waiting(elevated_relaunch_args(arguments_after_program, environment_to_hand_over()),
                                       limit);
}

namespace {

// Makes sure the old instance is gone even if its loop never ends.
void exit_watchdog() {
    winui::name_this_thread(L"qv-exit-watchdog");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ExitProcess(0);
}

}  // namespace

void restart_elevated(const std::function<void()>& close_tray) {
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
    close_tray();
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
