// The host main window: a white card on a grey window with the code in large
// type, the password and elevation lines, the identity fingerprint that a
// viewer's user compares at a first connection, and the current controller. It is
// made lazily on the tray thread; closing it only hides it.
#include <windows.h>

#include <atomic>
#include <chrono>

#include "base/shared_state.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/elevation.hpp"
#include "tray/main_window.hpp"
#include "tray/password_record.hpp"
#include "tray/status_text.hpp"
#include "tray/tray_context.hpp"
#include "tray/tray_win.hpp"

namespace qv::host {

namespace {

// Another thread's request to bring the texts up to date, carried out on the
// tray thread, so that no caller waits for it.
constexpr UINT WM_REFRESH_MAIN = WM_APP + 3;
constexpr UINT_PTR status_timer = 1;
constexpr UINT_PTR copy_notice_timer = 2;

constexpr std::string_view hint_text = "双击连接码即可复制 · 连同访问密码一起发给对方";

constexpr COLORREF rgb(std::uint32_t hex) { return RGB((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF); }

std::atomic<HWND> main_window{nullptr};

// What the window made for itself; used on the tray thread only.
struct MainWindowParts {
    win::unique_gdi_object background_brush;
    win::unique_gdi_object card_brush;
    win::unique_gdi_object line_pen;
    win::unique_gdi_object code_font;
    win::unique_gdi_object body_font;
    win::unique_gdi_object small_font;
    win::unique_gdi_object fingerprint_font;
    HWND caption = nullptr;
    HWND code = nullptr;
    HWND hint = nullptr;
    HWND password = nullptr;
    HWND admin = nullptr;
    HWND fingerprint_caption = nullptr;
    HWND fingerprint = nullptr;
    HWND connection = nullptr;
    bool copy_notice_shown = false;
};
MainWindowParts parts;

void set_text(HWND control, std::string_view text) {
    if (control != nullptr) SetWindowTextW(control, utf8_to_wide(text).c_str());
}

std::string password_line() {
    const TrayContext* context = tray_context();
    std::optional<fs::path> credential;
    if (context) credential = context->start.credential_path;
    return password_status_text(shown_password(), credential, host_flags().connected.load());
}

std::string fingerprint_on_card() {
    const TrayContext* context = tray_context();
    return fingerprint_card_text(context ? context->start.fingerprint : std::string("(未知)"));
}

std::string code_text() {
    const TrayContext* context = tray_context();
    return current_code_text(context ? context->start.code_state.get() : nullptr);
}

void refresh_connection_line() {
    set_text(parts.connection, connection_status_text(host_flags().controller(), std::chrono::steady_clock::now()));
}

// Tray thread.
void refresh_now() {
    set_text(parts.code, code_text());
    set_text(parts.password, password_line());
    set_text(parts.admin, winui::is_elevated() ? admin_text_elevated : admin_text_not_elevated);
    if (!parts.copy_notice_shown) set_text(parts.hint, hint_text);
    refresh_connection_line();
}

HFONT make_font(const wchar_t* face, int height, int weight) {
    return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
}

HWND make_static(HWND parent, std::string_view text, int x, int y, int width, int height, DWORD align,
                 const win::unique_gdi_object& font) {
    HWND control = CreateWindowExW(0, L"STATIC", utf8_to_wide(text).c_str(), WS_CHILD | WS_VISIBLE | align, x, y, width,
                                   height, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
    return control;
}

void create_parts(HWND window) {
    parts.background_brush.reset(CreateSolidBrush(rgb(0xF2F3F5)));
    parts.card_brush.reset(CreateSolidBrush(rgb(0xFFFFFF)));
    parts.line_pen.reset(CreatePen(PS_SOLID, 1, rgb(0xE0E3E8)));
    parts.code_font.reset(make_font(L"Consolas", -34, FW_BOLD));
    parts.body_font.reset(make_font(L"Microsoft YaHei UI", -13, FW_NORMAL));
    parts.small_font.reset(make_font(L"Microsoft YaHei UI", -12, FW_NORMAL));
    parts.fingerprint_font.reset(make_font(L"Consolas", -14, FW_NORMAL));
    parts.caption = make_static(window, "连接码", 36, 30, 398, 16, SS_LEFT, parts.small_font);
    parts.code = make_static(window, code_text(), 36, 46, 398, 56, SS_CENTER, parts.code_font);
    parts.hint = make_static(window, hint_text, 36, 106, 398, 16, SS_CENTER, parts.small_font);
    parts.password = make_static(window, password_line(), 36, 146, 398, 18, SS_LEFT, parts.body_font);
    parts.admin = make_static(window, winui::is_elevated() ? admin_text_elevated : admin_text_not_elevated, 36, 170,
                              398, 16, SS_LEFT, parts.small_font);
    // The fingerprint never changes while the host runs: set once.
    parts.fingerprint_caption = make_static(window, fingerprint_caption_text, 36, 194, 398, 16, SS_LEFT,
                                            parts.small_font);
    parts.fingerprint = make_static(window, fingerprint_on_card(), 36, 212, 398, 34, SS_CENTER, parts.fingerprint_font);
    parts.connection =
        make_static(window, connection_status_text(host_flags().controller(), std::chrono::steady_clock::now()), 18,
                    264, 434, 18, SS_LEFT, parts.body_font);
    make_static(window, "托盘图标：左键看连接码，右键设置与退出　·　关掉本窗口不影响远程", 18, 292, 434, 16, SS_LEFT,
                parts.small_font);
    SetTimer(window, status_timer, 1000, nullptr);
}

void paint_card(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    if (parts.card_brush) {
        const HGDIOBJ old_brush = SelectObject(dc, parts.card_brush.get());
        const HGDIOBJ old_pen = SelectObject(dc, parts.line_pen ? parts.line_pen.get() : GetStockObject(NULL_PEN));
        RoundRect(dc, 18, 16, 452, 252, 12, 12);
        if (parts.line_pen) {
            MoveToEx(dc, 36, 132, nullptr);
            LineTo(dc, 434, 132);
        }
        SelectObject(dc, old_pen);
        SelectObject(dc, old_brush);
    }
    EndPaint(window, &paint);
}

LRESULT static_colours(HDC dc, HWND control) {
    // The caption lies on the card too, above the code.
    const bool on_card = control == parts.caption || control == parts.code || control == parts.hint ||
                         control == parts.password || control == parts.admin ||
                         control == parts.fingerprint_caption || control == parts.fingerprint;
    COLORREF colour = rgb(0x6B7280);
    if (control == parts.code || control == parts.fingerprint) {
        colour = rgb(0x16181D);
    } else if (control == parts.password || control == parts.connection) {
        colour = rgb(0x333A45);
    } else if (control == parts.hint && parts.copy_notice_shown) {
        colour = rgb(0x168A4E);
    }
    SetTextColor(dc, colour);
    SetBkMode(dc, TRANSPARENT);
    const auto& brush = on_card ? parts.card_brush : parts.background_brush;
    return reinterpret_cast<LRESULT>(brush.get());
}

void copy_code_on_double_click(HWND window) {
    const bool copied = winui::clipboard_set_text(code_text());
    parts.copy_notice_shown = true;
    set_text(parts.hint, copied ? "已复制到剪贴板" : "复制失败：剪贴板被其他程序占用");
    InvalidateRect(parts.hint, nullptr, TRUE);
    SetTimer(window, copy_notice_timer, 1500, nullptr);
}

LRESULT CALLBACK main_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE: create_parts(window); return 0;
    case WM_ERASEBKGND: {
        RECT client{};
        GetClientRect(window, &client);
        if (parts.background_brush) {
            FillRect(reinterpret_cast<HDC>(wparam), &client, static_cast<HBRUSH>(parts.background_brush.get()));
        }
        return 1;
    }
    case WM_PAINT: paint_card(window); return 0;
    case WM_CTLCOLORSTATIC: return static_colours(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
    case WM_LBUTTONDBLCLK: copy_code_on_double_click(window); return 0;
    case WM_TIMER:
        if (wparam == status_timer) {
            if (host_flags().connected.load() && IsWindowVisible(window)) refresh_connection_line();
        } else if (wparam == copy_notice_timer) {
            KillTimer(window, copy_notice_timer);
            parts.copy_notice_shown = false;
            set_text(parts.hint, hint_text);
            InvalidateRect(parts.hint, nullptr, TRUE);
        }
        return 0;
    case WM_REFRESH_MAIN: refresh_now(); return 0;
    case WM_CLOSE: ShowWindow(window, SW_HIDE); return 0;
    case WM_DESTROY:
        KillTimer(window, status_timer);
        KillTimer(window, copy_notice_timer);
        main_window.store(nullptr);
        parts = MainWindowParts{};
        return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

bool on_window_thread(HWND window) { return GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId(); }

}  // namespace

void show_main_window() {
    HWND window = main_window.load();
    if (window == nullptr || !IsWindow(window)) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        window_class.lpfnWndProc = main_wnd_proc;
        window_class.hInstance = instance;
        window_class.hIcon = program_icon(instance);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.lpszClassName = main_window_class;
        RegisterClassExW(&window_class);  // fails harmlessly when already registered

        constexpr DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
        RECT outer{0, 0, main_client_width, main_client_height};
        AdjustWindowRectEx(&outer, style, FALSE, 0);
        window =
            CreateWindowExW(0, main_window_class, L"Quillvane 2 被控端 · 连接码", style, 100, 100,
                            outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr, instance, nullptr);
        if (window == nullptr) {
            const std::wstring text = utf8_to_wide("连接码：" + code_text() + "\n\n" + password_line() +
                                                   "\n\n把连接码和访问密码一起给对方。");
            MessageBoxW(nullptr, text.c_str(), L"Quillvane 2 被控端", MB_OK | MB_ICONINFORMATION);
            return;
        }
        main_window.store(window);
    }
    refresh_now();
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

void show_code_window() {
    if (HWND window = main_window.load(); window != nullptr && IsWindow(window)) {
        refresh_main_window();
        ShowWindowAsync(window, SW_SHOWNORMAL);
        SetForegroundWindow(window);
        return;
    }
    request_main_window();
}

void refresh_main_window() {
    HWND window = main_window.load();
    if (window == nullptr) return;
    if (on_window_thread(window)) {
        refresh_now();
    } else {
        PostMessageW(window, WM_REFRESH_MAIN, 0, 0);
    }
}

HWND main_window_handle() { return main_window.load(); }

}  // namespace qv::host
