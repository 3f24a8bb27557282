/*
 * Shows queued file questions one at a time in a small topmost window owned by the picture window.
 * show_next_banner takes a request from the queue, places the window and hands the request to the
 * board; animate_banner then asks the board for each step and applies it. Painting reads the
 * board's state, and a click goes back to it as a decision. When a banner has left, a posted
 * message makes the picture window start the next one.
 */
#include <windows.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "files/banner.hpp"
#include "files/banner_board.hpp"
#include "files/banner_trace.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "window/size_label.hpp"

namespace qv::viewer {
namespace {

constexpr wchar_t banner_class[] = L"QuillvaneClipBanner";
// Atomic because animate_banner loads it and may run on another thread than the window's own, as
// its asynchronous calls allow for.
std::atomic<HWND> banner_window{nullptr};

// SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE, posted to the window's thread.
constexpr UINT banner_move_flags = 0x15 | SWP_ASYNCWINDOWPOS;

// The client area's corner in screen coordinates and its width, turned into a place by
// banner_place. Empty when the owner's client area can't be read, for example after it was
// destroyed.
std::optional<BannerPlace> owner_place(HWND owner) {
    RECT client{};
    if (GetClientRect(owner, &client) == FALSE) return std::nullopt;
    POINT origin{0, 0};
    ClientToScreen(owner, &origin);
    return banner_place(origin.x, origin.y, client.right - client.left);
}

// FillRect leaves out the right and bottom edges, so 14 to 626 covers 612 pixels.
void fill(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
    const RECT area{left, top, right, bottom};
    const win::unique_brush brush(CreateSolidBrush(colour));
    FillRect(dc, &area, brush.get());
}

// Leaves `font` selected in the device context; paint puts the earlier one back at its end.
void text(HDC dc, HFONT font, COLORREF colour, RECT area, const std::string& utf8, UINT format) {
    SelectObject(dc, font);
    SetTextColor(dc, colour);
    std::wstring wide = utf8_to_wide(utf8);
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &area, format);
}

void paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client{};
    GetClientRect(window, &client);
    // Covers the whole client area, which is why WM_ERASEBKGND can report the background as erased
    // without drawing and causing flicker.
    fill(dc, 0, 0, client.right, client.bottom, RGB(0x1E, 0x20, 0x24));
    const BannerPaint state = banner_board().paint(BannerClock::now());
    const win::unique_font regular(CreateFontW(-15, 0, 0, 0, 400, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                                               CLEARTYPE_QUALITY, 0, L"Microsoft YaHei UI"));
    const win::unique_font bold(CreateFontW(-15, 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                                            CLEARTYPE_QUALITY, 0, L"Microsoft YaHei UI"));
    const HFONT regular_font = regular.get();
    const HFONT bold_font = bold.get();
    const HGDIOBJ old_font = SelectObject(dc, regular_font);
    SetBkMode(dc, TRANSPARENT);
    constexpr UINT line = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
    text(dc, regular_font, RGB(0xF5, 0xF7, 0xFA), RECT{16, 12, 440, 34},
         fmt::format("对端复制了 {} 个文件（{}），是否接收？", state.count, size_label(state.total_bytes)), line);
    text(dc, regular_font, RGB(0x9C, 0xA3, 0xAF), RECT{16, 38, 440, 60},
         "接收后存入「下载\\Quillvane」并放入剪贴板，可直接 Ctrl+V", line);
    // banner_hit receives only a click's coordinates, not these rectangles, so moving a button
    // here means changing its hit area as well.
    fill(dc, 442, 24, 530, 52, RGB(0x25, 0x63, 0xEB));
    text(dc, bold_font, RGB(0xFF, 0xFF, 0xFF), RECT{442, 24, 530, 52}, "接收", DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    fill(dc, 538, 24, 626, 52, RGB(0x4B, 0x55, 0x63));
    text(dc, bold_font, RGB(0xFF, 0xFF, 0xFF), RECT{538, 24, 626, 52}, "忽略", DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    fill(dc, 14, 73, 626, 76, RGB(0x37, 0x3C, 0x44));
    // A fraction of 0.5 gives 306 pixels, drawn from 14 to 320; 0.001 gives 0.612, cut to 0, and
    // no bar is drawn.
    const int filled = static_cast<int>(std::clamp(612.0 * state.fraction, 0.0, 612.0));
    if (filled >= 1) fill(dc, 14, 73, 14 + filled, 76, RGB(0x3B, 0x82, 0xF6));
    // The fonts made above are deleted when this function returns, and GDI objects must not be
    // deleted while selected into a device context.
    SelectObject(dc, old_font);
    EndPaint(window, &ps);
}

LRESULT CALLBACK banner_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT: paint(window); return 0;
    case WM_ERASEBKGND: return 1;
    // Lets the click through without activating the banner, so the keyboard focus stays where it
    // was.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_LBUTTONDOWN:
        banner_trace(fmt::format("[banner] t={} down at {},{}", banner_clock_ms(), static_cast<short>(LOWORD(lparam)),
                                 static_cast<short>(HIWORD(lparam))));
        return 0;
    case WM_LBUTTONUP: {
        // Client coordinates are signed: a low word of 0xFFFB means -5, not 65531.
        const int x = static_cast<short>(LOWORD(lparam));
        const int y = static_cast<short>(HIWORD(lparam));
        banner_trace(fmt::format("[banner] t={} up at {},{}", banner_clock_ms(), x, y));
        // The release alone decides; the press is only traced, so a press that began elsewhere
        // still counts if it ends on a button.
        if (const auto decision = banner_hit(x, y)) banner_board().click(*decision, BannerClock::now());
        return 0;
    }
    case WM_DESTROY: {
        HWND expected = window;
        // Clears the handle only if it is still this window's, so a newer window stored meanwhile
        // is kept.
        banner_window.compare_exchange_strong(expected, nullptr);
        end_banner_session();
        return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Reuses the living window or makes a new one, hidden because WS_VISIBLE is not set. Call it on a
// thread that pumps messages, since a window belongs to the thread that created it. A failed
// creation stores and returns null.
HWND banner_for(HWND owner) {
    HWND existing = banner_window.load();
    if (existing != nullptr && IsWindow(existing) != FALSE) return existing;
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = banner_wnd_proc;
    wc.hInstance = module;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = banner_class;
    RegisterClassW(&wc);  // a second registration fails harmlessly
    HWND created = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, banner_class, L"Quillvane",
                                   WS_POPUP, 0, 0, banner_width, banner_height, owner, nullptr, module, nullptr);
    banner_window.store(created);
    return created;
}

}  // namespace

void show_next_banner(void* owner_handle) {
    const auto owner = static_cast<HWND>(owner_handle);
    // Checked before the pop: a request taken while another banner is up would be destroyed
    // unanswered.
    if (!banner_board().idle()) return;  // the banner up posts again once it has left
    auto request = banner_queue().pop_awaited();
    if (!request) return;
    banner_trace(fmt::format("[banner] t={} 展示：{} 个 / {} 字节（队列剩 {}）", banner_clock_ms(), request->count,
                             request->total_bytes, banner_queue().size()));
    HWND window = banner_for(owner);
    if (window == nullptr) return;  // the request goes: its question hears "declined:timeout"
    const auto place = owner_place(owner);
    // Here too the popped request is destroyed on return, and its sender ends the question's wait.
    if (!place) return;
    // The window is moved to its starting place and the board filled before it becomes visible, so
    // it neither flashes at its old position nor paints an old state.
    SetWindowPos(window, nullptr, place->outside_x, place->y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    banner_board().show(std::move(*request), BannerClock::now());
    ShowWindow(window, SW_SHOWNOACTIVATE);
    InvalidateRect(window, nullptr, FALSE);
}

void animate_banner() {
    HWND window = banner_window.load();
    if (window == nullptr || IsWindow(window) == FALSE) return;
    if (banner_board().idle()) return;
    HWND owner = GetWindow(window, GW_OWNER);
    // The owner is measured anew on each call, so the banner follows it when it moves or changes
    // width.
    const auto place = owner != nullptr && IsWindow(owner) != FALSE ? owner_place(owner) : std::nullopt;
    if (!place) {
        banner_board().drop();
        // The asynchronous form doesn't wait for the window's thread, so a busy window can't hold
        // up the animation.
        ShowWindowAsync(window, SW_HIDE);
        return;
    }
    const BannerStep step = banner_board().tick(*place, BannerClock::now());
    if (step.move_x) SetWindowPos(window, nullptr, *step.move_x, place->y, 0, 0, banner_move_flags);
    if (step.invalidate) InvalidateRect(window, nullptr, FALSE);
    if (step.hide) ShowWindowAsync(window, SW_HIDE);
    // Posted rather than called, because show_next_banner may create the window and has to run on
    // the owner's thread.
    if (step.show_next) PostMessageW(owner, wm_show_banner, 0, 0);
}

}  // namespace qv::viewer
