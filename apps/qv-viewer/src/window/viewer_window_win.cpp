#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <future>
#include <utility>

#include "qv/core/utf.hpp"
#include "qv/winui/thread_name.hpp"
#include "window/viewer_window.hpp"
#include "window/viewer_wnd_proc_win.hpp"
#include "window/window_ops.hpp"


namespace qv::viewer {

std::atomic<void*> keyboard_hook_handle{nullptr};
std::atomic<void*> toast_anchor_hwnd{nullptr};

namespace {

constexpr UINT tray_icon_id = 1;
constexpr std::string_view tray_tip = "Quillvane 控制端（右键：画面清晰度/提示气泡/显示/退出）";

HICON program_icon(HINSTANCE instance) {
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    return icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

bool add_tray_icon(HWND window, HICON icon) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = tray_icon_id;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = wm_tray_notify;
    data.hIcon = icon;
    const std::wstring tip = qv::utf8_to_wide(tray_tip);
    const std::size_t units = std::min<std::size_t>(tip.size(), std::size(data.szTip) - 1);
    std::copy_n(tip.begin(), units, data.szTip);
    data.szTip[units] = L'\0';
    return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void delete_tray_icon(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = tray_icon_id;
    Shell_NotifyIconW(NIM_DELETE, &data);
}

void viewer_window_thread(ViewerWindowArgs args, std::promise<HWND> reply) {
    winui::name_this_thread(L"qv-viewer-ui");
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring class_name = qv::utf8_to_wide(args.class_name);
    const std::wstring title = qv::utf8_to_wide(args.title);
    const HICON icon = program_icon(instance);

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = viewer_wnd_proc;
    window_class.hInstance = instance;
    window_class.hIcon = icon;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = class_name.c_str();
    RegisterClassExW(&window_class);  // an earlier session's window registered it already

    window_routes = args.routes;
    RECT frame{0, 0, args.client_width, args.client_height};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    const HWND window =
        CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        reply.set_value(nullptr);
        return;
    }
    DragAcceptFiles(window, TRUE);
    const bool tray = add_tray_icon(window, icon);
    if (!tray) args.output.print("托盘图标创建失败（右键菜单不可用，画质只能靠 --quality 参数）");

    viewer_hwnd.store(window);
    toast_anchor_hwnd.store(window);
    const HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, instance, 0);
    keyboard_hook_handle.store(hook);

    ShowWindow(window, SW_SHOW);
    reply.set_value(window);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    if (hook != nullptr) UnhookWindowsHookEx(hook);
    keyboard_hook_handle.store(nullptr);
    if (tray) delete_tray_icon(window);
    // Cleared before the window goes, so the decoder stops posting to it.
    void* published = window;
    viewer_hwnd.compare_exchange_strong(published, nullptr);
    published = window;
    toast_anchor_hwnd.compare_exchange_strong(published, nullptr);
    RemovePropW(window, closing_property);
    DestroyWindow(window);
}

}  // namespace

void ViewerWindow::close_and_join() {
    if (!thread_.joinable()) return;
    if (window_ != nullptr) PostMessageW(static_cast<HWND>(window_), WM_CLOSE, 0, 0);
    thread_.join();
}

Result<ViewerWindow> start_viewer_window(ViewerWindowArgs args) {
    std::promise<HWND> reply;
    auto report = reply.get_future();
    std::thread thread(viewer_window_thread, std::move(args), std::move(reply));
    HWND window = nullptr;
    try {
        window = report.get();
    } catch (const std::future_error&) {
        thread.join();
        return fail("创建显示窗口失败", Error("窗口线程提前退出"));
    }
    if (window == nullptr) {
        thread.join();
        return fail("创建显示窗口失败", Error("CreateWindowExW 失败"));
    }
    return ViewerWindow(window, std::move(thread));
}

Result<std::unique_ptr<SessionWindow>> start_session_window() {
    auto started = start_viewer_window();
    if (!started) return std::unexpected(started.error());
    return std::make_unique<ViewerWindow>(std::move(*started));
}

}  // namespace qv::viewer
