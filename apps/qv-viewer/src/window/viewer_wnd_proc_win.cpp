#include "window/viewer_wnd_proc_win.hpp"

#include <shellapi.h>

#include <mutex>

#include "window/input_events.hpp"
#include "window/key_hook.hpp"
#include "window/viewer_window.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {

thread_local WindowRoutes window_routes;

namespace {

constexpr UINT_PTR repaint_timer = 1;
constexpr UINT repaint_timer_ms = 16;

// Window thread only, apart from the throttle's lock.
bool in_size_move = false;
std::mutex throttle_mutex;
RepaintThrottle throttle;

// The hooks reach the presenter only while the session has them set.
void repaint() {
    if (const RepaintHook hook = repaint_hook_cell.load()) hook();
}

void size_move(bool on) {
    if (const SizeMoveHook hook = size_move_hook_cell.load()) hook(on);
}

std::optional<PictureSize> current_picture() { return unpack_picture_size(video_size_packed.load()); }

PixelRect to_rect(const RECT& rect) { return PixelRect{rect.left, rect.top, rect.right, rect.bottom}; }

UiInputEvent move_event(HWND window, LPARAM lparam) {
    RECT client{};
    GetClientRect(window, &client);
    // The position as the message's two unsigned 16-bit halves.
    const auto x = static_cast<std::int32_t>(static_cast<std::uint16_t>(lparam & 0xFFFF));
    const auto y = static_cast<std::int32_t>(static_cast<std::uint16_t>((lparam >> 16) & 0xFFFF));
    return UiInputEvent::moved(x, y, static_cast<std::uint32_t>(std::max<LONG>(client.right, 0)),
                               static_cast<std::uint32_t>(std::max<LONG>(client.bottom, 0)));
}

void on_button(HWND window, LPARAM lparam, std::uint8_t bit, std::uint32_t button, bool down) {
    set_button_held(bit, down);
    push_input_event(move_event(window, lparam));
    push_input_event(UiInputEvent::mouse_button(down, button));
}

void on_key(WPARAM wparam, LPARAM lparam, bool released) {
    // Typed keys the hook forwarded and swallowed never come here; what does
    // (keys injected on this machine, or every key without the hook) is sent
    // from here, once.
    const auto vk = static_cast<std::uint16_t>(wparam & 0xFFFF);
    const bool extended = ((lparam >> 24) & 1) != 0;
    track_key_state(vk, extended, released);
    push_input_event(UiInputEvent::key(extended, released, vk));
}

void on_size(HWND window) {
    if (in_size_move) {
        repaint();
    } else {
        bool now = false;
        {
            std::lock_guard lock(throttle_mutex);
            now = throttle.repaint_now(RepaintThrottle::Clock::now());
        }
        if (now) {
            repaint();
        } else {
            SetTimer(window, repaint_timer, repaint_timer_ms, nullptr);
        }
    }
    ValidateRect(window, nullptr);
}

void on_min_max_info(HWND window, MINMAXINFO& info) {
    const auto picture = current_picture();
    if (!picture) return;
    const PixelRect area = work_area();
    const AspectLimits limits = aspect_limits(*picture, window_frame_extra(window), area.width(), area.height());
    info.ptMinTrackSize = POINT{limits.min_track.x, limits.min_track.y};
    info.ptMaxSize = POINT{limits.max_size.x, limits.max_size.y};
    info.ptMaxTrackSize = info.ptMaxSize;
    info.ptMaxPosition = POINT{limits.max_position.x, limits.max_position.y};
}

void on_sizing(HWND window, WPARAM edge, RECT& rect) {
    const auto picture = current_picture();
    if (!picture) return;
    const PixelRect locked =
        aspect_lock(to_rect(rect), static_cast<std::int32_t>(edge), *picture, window_frame_extra(window));
    rect = RECT{locked.left, locked.top, locked.right, locked.bottom};
}

void on_video_aspect(HWND window) {
    const auto picture = current_picture();
    if (!picture || IsZoomed(window) != FALSE || IsIconic(window) != FALSE) return;
    RECT client{};
    GetClientRect(window, &client);
    const auto size = fit_to_aspect(*picture, client.right - client.left, client.bottom - client.top,
                                    window_frame_extra(window), GetSystemMetrics(SM_CYSCREEN));
    if (size) {
        SetWindowPos(window, nullptr, 0, 0, size->width, size->height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    repaint();
}

}  // namespace

FrameExtra window_frame_extra(HWND window) {
    RECT outer{};
    RECT client{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    return FrameExtra{(outer.right - outer.left) - (client.right - client.left),
                      (outer.bottom - outer.top) - (client.bottom - client.top)};
}

PixelRect work_area() {
    RECT area{};
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0) != FALSE && area.right > area.left &&
        area.bottom > area.top) {
        return to_rect(area);
    }
    return PixelRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

LRESULT CALLBACK viewer_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_SIZE: on_size(window); return 0;
    case WM_TIMER:
        if (wparam == repaint_timer) {
            KillTimer(window, repaint_timer);
            repaint();
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        repaint();
        return 0;
    }
    case WM_ERASEBKGND: return 1;  // the presenter paints every pixel
    case WM_ENTERSIZEMOVE:
        in_size_move = true;
        size_move(true);
        repaint();
        return 0;
    case WM_EXITSIZEMOVE:
        in_size_move = false;
        size_move(false);
        KillTimer(window, repaint_timer);
        repaint();
        ValidateRect(window, nullptr);
        return 0;
    case WM_GETMINMAXINFO: on_min_max_info(window, *reinterpret_cast<MINMAXINFO*>(lparam)); return 0;
    case WM_SIZING: on_sizing(window, wparam, *reinterpret_cast<RECT*>(lparam)); return TRUE;
    case wm_video_aspect: on_video_aspect(window); return 0;
    case WM_MOUSEMOVE: push_input_event(move_event(window, lparam)); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: on_button(window, lparam, button_bit_left, button_left, message == WM_LBUTTONDOWN); return 0;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP: on_button(window, lparam, button_bit_right, button_right, message == WM_RBUTTONDOWN); return 0;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: on_button(window, lparam, button_bit_middle, button_middle, message == WM_MBUTTONDOWN); return 0;
    case WM_MOUSEWHEEL: push_input_event(UiInputEvent::wheel(static_cast<std::int16_t>(HIWORD(wparam)))); return 0;
    // Not passed on, so Alt and F10 do not open the system menu.
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: on_key(wparam, lparam, false); return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP: on_key(wparam, lparam, true); return 0;
    case WM_KILLFOCUS: release_held_input(); return 0;
    case WM_CAPTURECHANGED: release_mouse_buttons(); return 0;
    case WM_CLOSE:
    case WM_DESTROY:
        // The session sees the window gone from now on: taking down the
        // hook and the tray icon after the loop can take seconds under Wine,
        // and the host should not wait for them to hear the goodbye.
        SetPropW(window, closing_property, reinterpret_cast<HANDLE>(1));
        PostQuitMessage(0);
        return 0;
    // Files dropped on the window go to the session's file sender.
    case WM_DROPFILES:
        if (window_routes.dropped_files != nullptr) {
            window_routes.dropped_files(static_cast<std::uintptr_t>(wparam));
        } else {
            DragFinish(reinterpret_cast<HDROP>(wparam));
        }
        return 0;
    // The next clipboard-file question, unless a banner is up.
    case wm_show_banner:
        if (window_routes.show_next_banner != nullptr) window_routes.show_next_banner(window);
        return 0;
    // The notification icon's callback (the mouse message in lParam) and the
    // menu's choices (the command in the low word).
    case wm_tray_notify:
        if (window_routes.tray_notify == nullptr) return 0;
        return window_routes.tray_notify(window, static_cast<std::uint32_t>(lparam));
    case WM_COMMAND:
        if (window_routes.menu_command == nullptr) return 0;
        return window_routes.menu_command(window, LOWORD(wparam));
    default: break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace qv::viewer
