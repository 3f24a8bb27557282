#include <windows.h>

#include <string>
#include <thread>

#include "qv/winui/toast.hpp"
#include "window/input_events.hpp"
#include "window/key_hook.hpp"
#include "window/viewer_wnd_proc_win.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {

namespace {

bool async_down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM lparam) {
    if (code != HC_ACTION) return CallNextHookEx(nullptr, code, message, lparam);
    const auto& record = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    const void* picture_window = viewer_hwnd.load();
    KeyHookFacts facts;
    facts.foreground = picture_window != nullptr && GetForegroundWindow() == picture_window;
    facts.injected = (record.flags & LLKHF_INJECTED) != 0;
    facts.extended = (record.flags & LLKHF_EXTENDED) != 0;
    facts.released = message == WM_KEYUP || message == WM_SYSKEYUP;
    facts.vk = static_cast<std::uint16_t>(record.vkCode & 0xFFFF);
    facts.forward_injected = viewer_env_flags().forward_injected;
    if (facts.foreground) {
        facts.async_alt = async_down(VK_MENU);
        facts.async_ctrl = async_down(VK_CONTROL);
        facts.async_shift = async_down(VK_SHIFT);
    }
    const auto show_notice = [](const BusyNotice& notice) {
        // The toast service may start its thread on first use and wait for
        // its window; the hook must answer within the system's time limit.
        std::thread([notice] { winui::notify(notice.title, notice.body); }).detach();
    };
    const KeyHookAction action = handle_hook_key(facts, HookClock::now(), show_notice);
    if (action == KeyHookAction::Pass) return CallNextHookEx(nullptr, code, message, lparam);
    return 1;
}

}  // namespace qv::viewer
