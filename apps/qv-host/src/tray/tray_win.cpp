// The tray thread: an invisible top-level window (another instance finds it
// by its class to ask it to close), the notification-area icon, the popup
// menu and its commands, and the main window, which lives on this thread.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/shared_state.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/elevation.hpp"
#include "qv/winui/prompt.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/thread_name.hpp"
#include "qv/winui/toast.hpp"
#include "system/autostart_win.hpp"
#include "system/instance.hpp"
#include "tray/connection_log.hpp"
#include "tray/main_window.hpp"
#include "tray/password_record.hpp"
#include "tray/status_text.hpp"
#include "tray/tray_commands.hpp"
#include "tray/tray_win.hpp"

namespace qv::host {

namespace {

constexpr std::string_view tray_target = "qv_host::tray";

// Written once by the tray thread; other threads reach the tray by posting messages to this
// handle.
std::atomic<HWND> tray_window{nullptr};
// Remembers a request made before the window exists. Both sides clear it with exchange, so one
// request posts one message whichever thread gets there first.
std::atomic<bool> main_window_wanted{false};

// The icon record; touched only on the tray thread.
NOTIFYICONDATAW icon_data{};

// Explorer announces a fresh notification area (after a restart of the
// shell, or when it starts after this program at log-on) with this message.
UINT taskbar_created_message() {
    // The number is assigned by the system at run time, so it cannot be a case label. It is 0 when
    // registration fails, which the callers test for.
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

// Zeroing the whole field first removes the previous text and supplies the terminator. The copy
// relies on copy_to_wide_field keeping its result within N units, since nothing here checks the
// length again.
template <std::size_t N>
void copy_to_field(wchar_t (&field)[N], std::string_view text) {
    const std::u16string wide = copy_to_wide_field(text, N);
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, wide.data(), wide.size() * sizeof(char16_t));
}

TrayDesk windows_desk() {
    return TrayDesk{[](std::string_view title, std::string_view body) { winui::notify(title, body); },
                    [](std::string_view text) { return winui::clipboard_set_text(text); },
                    [] { refresh_main_window(); },
                    [](std::string_view title, std::string_view label, bool password) {
                        return winui::prompt_text(title, label, password);
                    },
                    [] { return host_flags().connected.load(); }};
}

void show_tray_menu(HWND window) {
    const bool elevated = winui::is_elevated();
    const bool compact = winui::settings_get_bool("toast_compact", false);
    win::unique_menu menu(CreatePopupMenu());
    if (!menu) return;
    // The items are built anew for each opening, so the check marks show the state at that moment.
    for (const auto& item : tray_menu_items(elevated, autostart_installed(), compact)) {
        if (item.separator()) {
            AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
        } else {
            AppendMenuW(menu.get(), MF_STRING | (item.checked ? MF_CHECKED : MF_UNCHECKED), item.id,
                        utf8_to_wide(item.text).c_str());
        }
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    // The owner has to be in front before the menu is tracked, or a click outside would not
    // dismiss the menu.
    SetForegroundWindow(window);
    // Without TPM_RETURNCMD the choice is not returned here: it arrives as WM_COMMAND with the
    // item's id in the low word, which tray_wnd_proc hands to run_command.
    TrackPopupMenu(menu.get(), TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window,
                   nullptr);
    // Lets the menu close when the user clicks elsewhere.
    PostMessageW(window, WM_NULL, 0, 0);
}

void view_connection_log() {
    const auto path = connection_log_path();
    if (!path) return;
    const auto opened =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", path->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32. Anything else, such as no program for the
    // file type, falls through to the message box.
    if (opened > 32) return;
    const std::wstring text = utf8_to_wide(connection_log_box_text(*path));
    MessageBoxW(nullptr, text.c_str(), L"最近连接记录", MB_OK | MB_ICONINFORMATION);
}

void toggle_compact_toasts() {
    const bool was_compact = winui::settings_get_bool("toast_compact", false);
    const Result<void> stored = winui::set_toast_compact(!was_compact);
    winui::notify("提示气泡", winui::compact_toggle_notice(was_compact, stored ? "" : stored.error().display()));
}

void run_command(HWND window, unsigned id) {
    // Not null on the tray thread, because spawn_tray_thread installs the context before it starts
    // the thread.
    const TrayContext* context = tray_context();
    const TrayDesk desk = windows_desk();
    switch (id) {
    case cmd_show: show_main_window(); break;
    case cmd_copy_code: copy_code(context, desk); break;
    case cmd_change_code: change_code(context, desk); break;
    case cmd_copy_fingerprint: copy_fingerprint(context, desk); break;
    case cmd_autostart: toggle_autostart(); break;
    case cmd_view_log: view_connection_log(); break;
    case cmd_compact: toggle_compact_toasts(); break;
    // close_tray_window only posts WM_CLOSE, so the window is not destroyed while this command is
    // still running on its thread.
    case cmd_restart_elevated: restart_elevated(close_tray_window); break;
    case cmd_set_password: set_password_from_tray(context, desk); break;
    case cmd_generate_password: generate_new_password(context, desk); break;
    case cmd_copy_password: copy_password(desk); break;
    case cmd_exit:
        host_flags().request_exit();
        // WM_DESTROY is handled before this call returns; it posts the quit message that ends the
        // loop in tray_thread.
        DestroyWindow(window);
        break;
    default: break;
    }
}

LRESULT CALLBACK tray_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The test for 0 matters: 0 is also WM_NULL, which show_tray_menu posts, so after a failed
    // registration each closed menu would otherwise add the icon again.
    if (message == taskbar_created_message() && taskbar_created_message() != 0) {
        // The new notification area knows nothing of the icon: add it again.
        if (!Shell_NotifyIconW(NIM_ADD, &icon_data)) log::warn(tray_target, "托盘：Explorer 重启后重新添加图标失败");
        return 0;
    }
    switch (message) {
    case WM_TRAY_NOTIFY:
        // The icon uses the original callback form, as no NIM_SETVERSION is sent: lparam is the
        // mouse message itself. A double click brings several of these, so show_main_window runs
        // more than once for it.
        switch (static_cast<UINT>(lparam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK: show_main_window(); break;
        case WM_RBUTTONUP: show_tray_menu(window); break;
        default: break;
        }
        return 0;
    case WM_SHOW_CODE_WINDOW: show_main_window(); return 0;
    case WM_COMMAND: run_command(window, LOWORD(wparam)); return 0;
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_DESTROY:
        host_flags().request_exit();
        PostQuitMessage(0);
        return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

void tray_thread(const TrayFailureReport& report_failure) {
    winui::name_this_thread(L"qv-tray");
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    taskbar_created_message();

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = tray_wnd_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = tray_window_class;
    RegisterClassExW(&window_class);
    // No parent makes this a top-level window rather than a message-only one, which would miss
    // broadcasts such as TaskbarCreated. Without WS_VISIBLE it never shows.
    const HWND window =
        CreateWindowExW(0, tray_window_class, L"Quillvane 2", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    // Leaving here keeps tray_window null and does not raise the exit flag, so the host goes on
    // without a tray.
    if (window == nullptr) {
        log::error(tray_target, "托盘：创建窗口失败，退化为无托盘运行");
        report_failure("Quillvane 2 被控端",
                       "托盘图标创建失败，程序无法在后台正常运行。\n请确认 Explorer（资源管理器）正常工作后重试。");
        return;
    }
    // An elevated host is still asked to close by a --takeover with normal
    // rights, and still hears that Explorer restarted; nothing else from
    // below gets through.
    for (const UINT message : {UINT{WM_CLOSE}, taskbar_created_message()}) {
        // Windows blocks most messages sent from a process of lower integrity to a higher one; the
        // filter opens this window for the two listed. A failure is logged and the tray still
        // starts.
        if (message != 0 && !ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr)) {
            log::warn(tray_target, "托盘：放行消息 0x{:04X} 失败（{}）", message, GetLastError());
        }
    }
    // The handle is stored before the flag is read, while request_main_window sets the flag before
    // it reads the handle. Whichever way the threads interleave, at least one side sees both, so
    // no request is lost.
    tray_window.store(window);
    if (main_window_wanted.exchange(false)) PostMessageW(window, WM_SHOW_CODE_WINDOW, 0, 0);

    icon_data.cbSize = sizeof(icon_data);
    // Window and uID together identify the icon, so the later modify and delete calls must carry
    // the same pair.
    icon_data.hWnd = window;
    icon_data.uID = 1;
    icon_data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon_data.uCallbackMessage = WM_TRAY_NOTIFY;
    icon_data.hIcon = program_icon(instance);
    copy_to_field(icon_data.szTip, "Quillvane 2 被控端（左键看连接码，右键设置）");

    // Not fatal: the record stays filled in, and the TaskbarCreated handler adds the icon when
    // Explorer comes up.
    if (!Shell_NotifyIconW(NIM_ADD, &icon_data)) {
        log::warn(tray_target, "托盘：添加图标失败（Explorer 没起来？），连接码无法通过气泡显示");
    }
    const TrayContext* context = tray_context();
    const std::string code = current_code_text(context ? context->start.code_state.get() : nullptr);
    // The balloon goes into a copy. With NIF_INFO in icon_data itself, adding the icon again after
    // an Explorer restart would show the start message once more.
    NOTIFYICONDATAW balloon = icon_data;
    copy_to_field(balloon.szInfo, fmt::format("连接码：{}\n左键图标：看连接码　右键：设置", code));
    copy_to_field(balloon.szInfoTitle, "Quillvane 2 已启动");
    balloon.dwInfoFlags = NIIF_INFO;
    balloon.uFlags |= NIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &balloon);
    append_connection_log(fmt::format("启动  连接码 {}", code));

    MSG message{};
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with 0 ends the loop on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    Shell_NotifyIconW(NIM_DELETE, &icon_data);
    // Covers a loop that ended on an error, where WM_DESTROY has not raised the flag.
    host_flags().request_exit();
}

}  // namespace

HICON program_icon(HINSTANCE instance) {
    // LoadIconW returns shared icons, so callers must not destroy the result.
    if (HICON own = LoadIconW(instance, MAKEINTRESOURCEW(1))) return own;
    return LoadIconW(nullptr, IDI_APPLICATION);
}

Result<void> spawn_tray_thread(TrayStart start, TrayFailureReport report_failure) {
    // Must come before the thread starts, since the tray thread reads the context without waiting
    // for it. It stays installed even if the thread cannot be created.
    install_tray_context(std::move(start));
    try {
        // The detached thread outlives this call, so the report function is moved into the closure
        // instead of being referenced.
        std::thread([report_failure = std::move(report_failure)] { tray_thread(report_failure); }).detach();
    } catch (const std::system_error& error) {
        return fail("启动托盘线程失败", error.what());
    }
    return {};
}

HWND tray_hwnd() { return tray_window.load(); }

void request_main_window() {
    main_window_wanted.store(true);
    // The exchange takes the request back before posting; if the tray thread has already taken it,
    // nothing is posted a second time.
    if (HWND window = tray_window.load(); window != nullptr && main_window_wanted.exchange(false)) {
        PostMessageW(window, WM_SHOW_CODE_WINDOW, 0, 0);
    }
}

void close_tray_window() {
    if (HWND window = tray_window.load()) PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace qv::host
