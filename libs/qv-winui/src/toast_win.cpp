// The toast service on Win32: one layered pop-up window on the thread
// "qv-toast", fed from the pending queue, drawn once per presentation into a
// memory bitmap and moved by a 15 ms timer.
#include "qv/winui/toast.hpp"

#include <windows.h>
#include <windowsx.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/log_file.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/thread_name.hpp"
#include "qv/winui/toast_win.hpp"

namespace qv::winui {
namespace {

// --- Process-wide service state ---------------------------------------------

std::once_flag start_once;
// Written once, inside the start_once call. Readers in show_toast pass through that same call_once
// first, which is what makes a plain bool enough here.
bool service_ready = false;
// Filled by show_toast on the caller's thread and emptied by take_next_toast on the toast thread.
// WM_TOAST_NEXT carries no request; it only says that one may be waiting here.
ToastQueue pending;
// Null until the toast thread has its window, and null again once its message loop ends. Other
// threads post messages to this handle and leave the renderer alone.
std::atomic<HWND> published_window{nullptr};
std::atomic<bool> compact_flag{false};
std::once_flag compact_loaded;
NoticeDeduper notice_deduper;
// Each hook is loaded into a local before it is tested and called, so replacing it in between
// cannot turn the call into one through null.
std::atomic<decltype(ToastAnchorHooks::placement)> placement_hook{nullptr};
std::atomic<decltype(ToastAnchorHooks::request_shown)> request_shown_hook{nullptr};

// Must run before any store to compact_flag. Otherwise a later first load would overwrite the new
// choice with the value read from the settings.
void load_toast_compact() {
    std::call_once(compact_loaded, [] { compact_flag = settings_get_bool("toast_compact", false); });
}

int current_scale() { return toast_scale(GetDpiForSystem()); }

// SPI_GETWORKAREA gives the primary monitor without the taskbar. If the query fails, a default
// WorkArea goes on to toast_placement.
WorkArea current_work_area() {
    RECT rect{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &rect, 0)) return {};
    return {rect.left, rect.top, rect.right, rect.bottom};
}

// An installed hook is asked first, and its nullopt means "no anchor now", which falls back to the
// work area. animation_step asks again on each tick, so the answer may change while a toast is up.
ToastPlacement current_placement(int scale, int width, bool compact) {
    if (const auto hook = placement_hook.load()) {
        if (const std::optional<ToastPlacement> anchored = hook(scale, width, compact)) return *anchored;
    }
    return toast_placement(scale, width, compact, current_work_area());
}

// Runs on the toast thread: present_toast passes whether the new toast is a request, and
// conclude_toast passes false whatever was shown.
void tell_request_shown(bool shown) {
    if (const auto hook = request_shown_hook.load()) hook(shown);
}

// Takes 0xRRGGBB, while a COLORREF keeps red in the low byte: 0x1C2029 becomes 0x0029201C.
constexpr COLORREF hex_colour(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// --- The toast thread's renderer ----------------------------------------------

struct ToastRenderer {
    // Empty while nothing is shown and also during the slide-out, because conclude_toast takes the
    // request out before that starts.
    std::optional<ToastRequest> current;
    // Held from the presentation of a request until conclude_toast, and kept across a relayout of
    // the same request.
    win::unique_hook hook;
    win::unique_memory_dc memory_dc;
    win::unique_bitmap bitmap;
    HGDIOBJ first_bitmap = nullptr;  // the memory DC's own, selected back before the DC goes
    win::unique_font title_font;
    win::unique_font body_font;
    win::unique_font small_font;
    win::unique_brush background;
    win::unique_brush amber;
    win::unique_brush blue;
    win::unique_brush accept;
    win::unique_brush neutral;
    ToastLayout layout;
    ToastMotion motion;
    // The mode the visible toast was laid out with. compact_flag can change from another thread at
    // any moment, so animation_step places the window by this copy until the relayout arrives.
    bool compact = false;
    // The button under the last mouse press, kept until the release is compared with it.
    // Presenting, concluding or hiding clears it, so a press cannot carry over to another toast.
    std::optional<ToastButton> pressed;
};

// Callers pass a negative height, which CreateFontW takes as the character height; a positive one
// would be the cell height, including internal leading.
HFONT make_toast_font(int height, int weight) {
    return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0,
                       L"Microsoft YaHei UI");
}

ToastRenderer make_renderer() {
    const int scale = current_scale();
    const auto S = [scale](int n) { return toast_px(n, scale); };
    ToastRenderer r;
    {
        const win::WindowDc screen(nullptr);
        r.memory_dc.reset(CreateCompatibleDC(screen.get()));
        // Made from the screen DC, not from memory_dc: a new memory DC holds a one-pixel
        // monochrome bitmap, and a bitmap compatible with it would be monochrome too.
        r.bitmap.reset(CreateCompatibleBitmap(screen.get(), S(384), S(140)));
    }
    if (r.memory_dc && r.bitmap) r.first_bitmap = SelectObject(r.memory_dc.get(), r.bitmap.get());
    r.title_font.reset(make_toast_font(-S(18), 600));
    r.body_font.reset(make_toast_font(-S(15), 400));
    r.small_font.reset(make_toast_font(-S(13), 500));
    r.background.reset(CreateSolidBrush(hex_colour(0x1C2029)));
    r.amber.reset(CreateSolidBrush(hex_colour(0xF0B429)));
    r.blue.reset(CreateSolidBrush(hex_colour(0x4C8DFF)));
    r.accept.reset(CreateSolidBrush(hex_colour(0x2E68C8)));
    r.neutral.reset(CreateSolidBrush(hex_colour(0x3A404D)));
    // Gives hit tests a layout to work with before the first toast; present_toast replaces it each
    // time.
    r.layout = toast_layout(scale, true, false);
    return r;
}

// Called from WM_DESTROY, ahead of the renderer's destructor. Left to the destructor, members
// would go in reverse order, and the bitmap would be deleted before the DC that has it selected.
void release_renderer_gdi(ToastRenderer& r) {
    r.title_font.reset();
    r.body_font.reset();
    r.small_font.reset();
    r.background.reset();
    r.amber.reset();
    r.blue.reset();
    r.accept.reset();
    r.neutral.reset();
    // The bitmap cannot be deleted while the DC still has it selected.
    if (r.memory_dc && r.first_bitmap) SelectObject(r.memory_dc.get(), r.first_bitmap);
    r.first_bitmap = nullptr;
    r.bitmap.reset();
    r.memory_dc.reset();
}

// The toast thread's renderer lives in that thread's frame (toast_thread_main)
// and the window reaches it through its user data. Not a thread_local: MinGW's
// emulated TLS frees such storage before the thread-exit destructor runs.
using RendererSlot = std::optional<ToastRenderer>;

// Null outside the span from WM_NCCREATE to WM_NCDESTROY. toast_wndproc tests for that before it
// dispatches, which is why the handlers dereference the result without a check.
RendererSlot* renderer_slot(HWND window) {
    return reinterpret_cast<RendererSlot*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Made on first use by the toast thread.
ToastRenderer& renderer(HWND window) {
    RendererSlot& slot = *renderer_slot(window);
    if (!slot) slot = make_renderer();
    return *slot;
}

// With no current request, as during the slide-out, toast_hold_ms gets nullopt instead of a
// timeout.
std::uint32_t current_hold_ms(const ToastRenderer& r) {
    return toast_hold_ms(r.current ? std::optional(r.current->timeout_secs) : std::nullopt);
}

// --- Drawing ----------------------------------------------------------------------

void draw_text(HDC dc, std::string_view text, const ToastRect& rect, UINT format) {
    std::wstring wide = utf8_to_wide(text);
    RECT box{rect.left, rect.top, rect.right, rect.bottom};
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &box, format);
}

void fill(HDC dc, const ToastRect& rect, HBRUSH brush) {
    RECT box{rect.left, rect.top, rect.right, rect.bottom};
    FillRect(dc, &box, brush);
}

// Leaves its font and text colour selected in the memory DC, so whoever draws text next has to set
// its own.
void draw_toast_button(ToastRenderer& r, const ToastRect& rect, HBRUSH brush, std::string_view label,
                       COLORREF text_colour, bool large_label) {
    fill(r.memory_dc.get(), rect, brush);
    SelectObject(r.memory_dc.get(), large_label ? r.body_font.get() : r.small_font.get());
    SetTextColor(r.memory_dc.get(), text_colour);
    draw_text(r.memory_dc.get(), label, rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// Draws the still part of the toast into the memory bitmap. The request is a parameter because
// present_toast calls this before the request becomes r.current. The progress bar is left to
// paint_toast, since it changes with each tick.
void render_toast(ToastRenderer& r, const ToastRequest& request) {
    HDC dc = r.memory_dc.get();
    const ToastLayout& l = r.layout;
    const bool is_request = request.is_request();
    SetBkMode(dc, TRANSPARENT);
    fill(dc, {0, 0, l.width, l.height}, r.background.get());
    fill(dc, l.accent, is_request ? r.amber.get() : r.blue.get());
    // The compact strip holds one line: the Alt+V hint for a request, the title for a notice.
    // Returning here leaves out the body, the countdown and the buttons.
    if (l.compact) {
        SelectObject(dc, r.small_font.get());
        SetTextColor(dc, hex_colour(is_request ? 0xFFD65C : 0xECF2FA));
        draw_text(dc, is_request ? std::string_view("Alt+V 确认") : std::string_view(request.title), l.compact_text,
                  DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
        return;
    }
    SelectObject(dc, r.title_font.get());
    SetTextColor(dc, hex_colour(0xF2F5FA));
    draw_text(dc, request.title, l.title, DT_SINGLELINE | DT_END_ELLIPSIS | DT_LEFT | DT_TOP);

    SelectObject(dc, r.body_font.get());
    SetTextColor(dc, hex_colour(0xA8B2C2));
    const std::wstring body = utf8_to_wide(request.body);
    RECT measure{l.body_measure.left, l.body_measure.top, l.body_measure.right, l.body_measure.bottom};
    // DT_CALCRECT draws nothing; it moves measure.bottom to fit the wrapped text. If that ends 60
    // pixels below the top, l.body(60) yields the rectangle that is really drawn into.
    DrawTextW(dc, body.c_str(), static_cast<int>(body.size()), &measure, DT_CALCRECT | DT_WORDBREAK);
    const ToastRect body_rect = l.body(measure.bottom - measure.top);
    RECT body_box{body_rect.left, body_rect.top, body_rect.right, body_rect.bottom};
    DrawTextW(dc, body.c_str(), static_cast<int>(body.size()), &body_box, DT_WORDBREAK | DT_END_ELLIPSIS);

    draw_toast_button(r, l.collapse, r.neutral.get(), "缩小", hex_colour(0xB0B8C6), false);
    SelectObject(dc, r.small_font.get());
    // Drawn once per presentation from the full timeout, so this text does not count down; the bar
    // in paint_toast shows the time passing.
    const std::string countdown = toast_countdown_text(is_request, request.timeout_secs);
    if (is_request) {
        SetTextColor(dc, hex_colour(0xF0B429));
        draw_text(dc, countdown, l.countdown, DT_SINGLELINE | DT_END_ELLIPSIS);
        draw_toast_button(r, l.accept, r.accept.get(), request.accept_label, hex_colour(0xFFFFFF), true);
        draw_toast_button(r, l.cancel, r.neutral.get(), request.cancel_label, hex_colour(0xE2E7F0), true);
    } else {
        SetTextColor(dc, hex_colour(0x8C96A8));
        draw_text(dc, countdown, l.countdown, DT_SINGLELINE | DT_END_ELLIPSIS);
    }
}

// WM_PAINT and WM_PRINTCLIENT pass their own DC. With a null target the window's DC is taken
// instead, and `own` has to live to the end of the function because dc borrows from it.
void paint_toast(HWND window, HDC target) {
    ToastRenderer& r = renderer(window);
    win::WindowDc own;
    if (!target) own = win::WindowDc(window);
    HDC dc = target ? target : own.get();
    if (!dc) return;
    const int W = r.layout.width;
    const int H = r.layout.height;
    // Copying the whole picture first also wipes the previous frame's bar, so the bar can shrink
    // or vanish without separate erasing.
    BitBlt(dc, 0, 0, W, H, r.memory_dc.get(), 0, 0, SRCCOPY);
    const int bar = toast_progress_width(r.motion, current_hold_ms(r), W);
    if (bar > 0) {
        const int thickness = toast_progress_thickness(current_scale());
        const bool is_request = r.current && r.current->is_request();
        // The bar lies along the bottom edge and is cut at the window's width: with W = 384, a
        // computed 400 is drawn as 384.
        fill(dc, {0, H - thickness, std::min(bar, W), H}, is_request ? r.amber.get() : r.blue.get());
    }
}

void present_toast(HWND window, ToastRequest request) {
    load_toast_compact();
    ToastRenderer& r = renderer(window);
    // Read once, so that layout, placement and opacity agree even if set_toast_compact runs on
    // another thread meanwhile.
    const bool compact = compact_flag;
    const int scale = current_scale();
    r.compact = compact;
    r.layout = toast_layout(scale, request.is_request(), compact);
    r.motion = ToastMotion::presented(current_placement(scale, r.layout.width, compact));
    r.pressed.reset();
    // Has to come before the request is moved into r.current; after that the parameter is
    // moved-from, and the code below reads r.current instead.
    render_toast(r, request);

    // Whatever was still current is let go; its completion answers false.
    std::optional<ToastRequest> previous = std::exchange(r.current, std::move(request));
    previous.reset();

    tell_request_shown(r.current->is_request());
    // A low-level keyboard hook is called on the thread that installed it, which must be pumping
    // messages, as this one is. When the same request is presented again after a relayout its hook
    // is still there, and the test prevents a second one.
    if (r.current->is_request() && !r.hook) {
        r.hook.reset(SetWindowsHookExW(WH_KEYBOARD_LL, toast_alt_v_hook, nullptr, 0));
    }
    const int W = r.layout.width;
    const int H = r.layout.height;
    // The region leaves out its right and bottom edges, hence W + 1 and H + 1. Once SetWindowRgn
    // succeeds the system owns the region, so it is not deleted here.
    if (HRGN region = CreateRoundRectRgn(0, 0, W + 1, H + 1, toast_px(12, scale), toast_px(12, scale))) {
        SetWindowRgn(window, region, TRUE);
    }
    // 51 of 255 is 20% opacity for the compact strip. A layered window stays invisible until its
    // attributes have been set.
    SetLayeredWindowAttributes(window, 0, compact ? 51 : 255, LWA_ALPHA);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    // Setting a timer with an id already in use replaces it, so presenting again never leaves two
    // timers running.
    SetTimer(window, toast_timer_id, toast_tick_ms, nullptr);
    SetWindowPos(window, nullptr, r.motion.x, r.motion.place.y, W, H, SWP_NOZORDER | SWP_NOACTIVATE);
    paint_toast(window, nullptr);
}

// --- Service steps on the toast thread -----------------------------------------------

void hide_toast(HWND window) {
    ToastRenderer& r = renderer(window);
    KillTimer(window, toast_timer_id);
    ShowWindow(window, SW_HIDE);
    r.motion.phase = ToastPhase::SlidingIn;
    r.motion.hold_elapsed = 0;
    r.motion.slide_elapsed = 0;
    r.pressed.reset();
    // Posted instead of called: hide_toast can run inside take_next_toast by way of
    // conclude_toast, and a direct call would present another toast in the middle of that one.
    if (!pending.empty()) PostMessageW(window, WM_TOAST_NEXT, 0, 0);
}

// Ends the current toast and answers its request on this thread. All state is taken out of the
// renderer before the callback runs, so concluding again finds nothing left to answer.
void conclude_toast(HWND window, bool confirmed, bool slide_out) {
    toast_trace(fmt::format("conclude confirmed={} slide_out={}", confirmed, slide_out));
    std::optional<ToastRequest> concluded;
    win::unique_hook hook;
    {
        ToastRenderer& r = renderer(window);
        concluded = std::exchange(r.current, std::nullopt);
        tell_request_shown(false);
        hook = std::move(r.hook);
        r.pressed.reset();
    }
    // Removed before the callback: while the callback keeps this thread busy, a hook still
    // installed would hold up keyboard input for the whole desktop.
    hook.reset();
    if (concluded && concluded->is_request()) concluded->on_result.call(confirmed);
    concluded.reset();
    // A toast about to be replaced is hidden at once. Otherwise the timer plays the slide-out, and
    // animation_step hides the window when that ends.
    if (!slide_out) {
        hide_toast(window);
        return;
    }
    renderer(window).motion.begin_slide_out();
    SetTimer(window, toast_timer_id, toast_tick_ms, nullptr);
}

void take_next_toast(HWND window) {
    ToastRenderer& r = renderer(window);
    // The queue is told whether a request is on screen and decides what may replace it; nullopt
    // leaves the current toast as it is.
    std::optional<ToastRequest> next = pending.take_next(r.current && r.current->is_request());
    if (!next) return;
    // Needed before presenting, because present_toast does not remove the keyboard hook: a notice
    // following a request would otherwise keep Alt+V captured.
    if (renderer(window).current) conclude_toast(window, false, false);
    present_toast(window, std::move(*next));
}

void relayout_toast(HWND window) {
    // Taken out first, so that present_toast finds no previous toast to let go and the same
    // request keeps its unanswered completion. If nothing is current, nothing is redrawn.
    std::optional<ToastRequest> taken = std::exchange(renderer(window).current, std::nullopt);
    if (taken) present_toast(window, std::move(*taken));
}

void collapse_toast(HWND window) {
    std::optional<ToastRequest> taken = std::exchange(renderer(window).current, std::nullopt);
    load_toast_compact();
    // Takes effect even if the setting cannot be stored; the result of settings_set is dropped on
    // purpose.
    compact_flag = true;
    (void)settings_set("toast_compact", "1");
    if (taken) {
        present_toast(window, std::move(*taken));
    } else {
        PostMessageW(window, WM_TOAST_RELAYOUT, 0, 0);
    }
}

// One timer tick: advance the motion, move the window, paint, and only then act on a phase that
// ended. The endings come last because concluding runs the request's callback and changes the
// renderer.
void animation_step(HWND window) {
    ToastRenderer& r = renderer(window);
    const int scale = current_scale();
    const ToastPlacement now = current_placement(scale, r.layout.width, r.compact);
    const ToastStepEnd end = toast_step(r.motion, now, current_hold_ms(r));
    // Asks for the topmost place again on every tick, so the toast returns above other topmost
    // windows. SWP_NOSIZE makes the two zeros ignored.
    SetWindowPos(window, HWND_TOPMOST, r.motion.x, r.motion.place.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    paint_toast(window, nullptr);
    // A request whose time runs out is answered false, just as if it had been cancelled.
    if (end == ToastStepEnd::HoldEnded) conclude_toast(window, false, true);
    if (end == ToastStepEnd::SlideOutEnded) hide_toast(window);
}

// For messages whose lparam is in client coordinates, as the button messages are. WM_NCHITTEST
// carries screen coordinates and converts them itself.
std::optional<ToastButton> hit_test_message(HWND window, LPARAM lparam) {
    return toast_hit_test(renderer(window).layout, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
}

void on_button_down(HWND window, LPARAM lparam) {
    ToastRenderer& r = renderer(window);
    r.pressed = hit_test_message(window, lparam);
    // Checked here as well as in toast_trace, so that the window query and the formatting are
    // skipped when tracing is off.
    if (cli::env_switch("QV_TOAST_TRACE")) {
        RECT box{};
        GetWindowRect(window, &box);
        toast_trace(fmt::format("DOWN 客户区=({},{}) 窗口=({},{},{},{}) 尺寸={}x{} 命中={}", GET_X_LPARAM(lparam),
                                GET_Y_LPARAM(lparam), box.left, box.top, box.right, box.bottom, r.layout.width,
                                r.layout.height, toast_button_trace_text(r.pressed)));
    }
}

void on_button_up(HWND window, LPARAM lparam) {
    ToastRenderer& r = renderer(window);
    const std::optional<ToastButton> up = hit_test_message(window, lparam);
    const std::optional<ToastButton> previous = std::exchange(r.pressed, std::nullopt);
    toast_trace(fmt::format("UP 客户区=({},{}) 按下={} 抬起={}", GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam),
                            toast_button_trace_text(previous), toast_button_trace_text(up)));
    // A click counts only if press and release hit the same button: pressing Ok and letting go
    // over Cancel does nothing.
    if (!previous || previous != up) return;
    switch (*previous) {
    case ToastButton::Collapse: collapse_toast(window); break;
    case ToastButton::Ok: conclude_toast(window, true, true); break;
    case ToastButton::Cancel: conclude_toast(window, false, true); break;
    }
}

// Empties the renderer but leaves the slot filled; the object itself ends with toast_thread_main's
// frame, after DestroyWindow has returned.
void on_destroy(HWND window) {
    RendererSlot& slot = *renderer_slot(window);
    if (!slot) return;  // never drawn: nothing to release
    slot->hook.reset();
    release_renderer_gdi(*slot);
}

// --- The thread ---------------------------------------------------------------------

void toast_thread_entry(std::promise<bool> ready) {
    name_this_thread(L"qv-toast");
    toast_thread_main(ready);
}

// Blocks the first caller of show_toast until the thread reports whether it has a window. The
// thread is detached, so nothing joins it later.
void start_toast_service() {
    std::promise<bool> ready;
    std::future<bool> answer = ready.get_future();
    try {
        std::thread(toast_thread_entry, std::move(ready)).detach();
        service_ready = answer.get();
    } catch (const std::exception&) {
        // The thread did not start, or ended without saying.
        service_ready = false;
    }
}

}  // namespace

HWND toast_window() { return published_window.load(); }

void toast_thread_main(std::promise<bool>& ready) {
    // Declared before the window exists and destroyed after it is gone, since the window keeps a
    // pointer to it from WM_NCCREATE on.
    RendererSlot thread_renderer;
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = toast_wndproc;
    wc.hInstance = module;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = toast_window_class;
    RegisterClassExW(&wc);
    // WS_EX_NOACTIVATE keeps a click on the toast from taking the focus, and WS_EX_TOOLWINDOW
    // keeps it off the taskbar. The last argument reaches WM_NCCREATE as lpCreateParams.
    HWND window =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE, toast_window_class, L"",
                        WS_POPUP, 0, 0, 384, 140, nullptr, nullptr, module, &thread_renderer);
    if (!window) {
        ready.set_value(false);
        return;
    }
    const int radius = toast_px(12, current_scale());
    if (HRGN region = CreateRoundRectRgn(0, 0, 385, 141, radius, radius)) SetWindowRgn(window, region, TRUE);
    // Published before the promise is set: callers released by the promise read this handle at
    // once to post WM_TOAST_NEXT, and would find null in the other order.
    published_window = window;
    ready.set_value(true);
    PostMessageW(window, WM_TOAST_NEXT, 0, 0);

    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with > 0 ends the loop for
    // both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Cleared before the window is destroyed, so that other threads stop picking up the handle.
    published_window = nullptr;
    // Its GDI resources go with it (WM_DESTROY), while the renderer is still here.
    DestroyWindow(window);
}

LRESULT CALLBACK toast_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Before WM_NCCREATE and after WM_NCDESTROY there is no renderer to work on.
    if (renderer_slot(window) == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    // The WM_TOAST_ messages bring work from other threads and from the keyboard hook onto this
    // one, which is why the renderer has no lock.
    switch (message) {
    case WM_TOAST_NEXT: take_next_toast(window); return 0;
    case WM_TOAST_CONFIRM: conclude_toast(window, true, true); return 0;
    case WM_TOAST_RELAYOUT: relayout_toast(window); return 0;
    case WM_TIMER:
        if (wparam != toast_timer_id) break;
        animation_step(window);
        return 0;
    case WM_NCHITTEST: {
        // Screen coordinates, read as signed because monitors left of or above the primary one
        // give negative values. For a client area at (1500, 900), the point (1520, 930) becomes
        // (20, 30). Only buttons answer HTCLIENT, so mouse messages elsewhere do not come to the
        // toast.
        POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
        ScreenToClient(window, &point);
        return toast_hit_test(renderer(window).layout, point.x, point.y) ? HTCLIENT : HTTRANSPARENT;
    }
    case WM_LBUTTONDOWN: on_button_down(window, lparam); return 0;
    case WM_LBUTTONUP: on_button_up(window, lparam); return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint also marks the window as painted; without it WM_PAINT would keep coming back.
        HDC dc = BeginPaint(window, &paint);
        if (dc) paint_toast(window, dc);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_PRINTCLIENT: paint_toast(window, reinterpret_cast<HDC>(wparam)); return 1;
    case WM_DESTROY: on_destroy(window); return 0;
    // Clears the pointer so that later messages fall through to DefWindowProcW, then lets this one
    // go there too.
    case WM_NCDESTROY: SetWindowLongPtrW(window, GWLP_USERDATA, 0); break;
    default: break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Sees every keystroke on the desktop while a request is shown, and passes on all but Alt+V.
// Keystrokes flagged as injected by software are passed on too and do not confirm.
LRESULT CALLBACK toast_alt_v_hook(int code, WPARAM message, LPARAM key) {
    if (code == HC_ACTION) {
        const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(key);
        if (!(info->flags & LLKHF_INJECTED) && (info->flags & LLKHF_ALTDOWN) && info->vkCode == 'V') {
            if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
                // Only posts, because input waits until a low-level hook returns; the answer
                // itself is given later in conclude_toast.
                if (HWND window = published_window.load()) PostMessageW(window, WM_TOAST_CONFIRM, 0, 0);
                // A nonzero result swallows the key, so the application in front does not act on
                // Alt+V as well.
                return 1;
            }
            // The release is swallowed too while Alt is still down, so that application does not
            // get a key-up without its key-down.
            if (message == WM_KEYUP || message == WM_SYSKEYUP) return 1;
        }
    }
    return CallNextHookEx(nullptr, code, message, key);
}

// Callable from any thread; the first call starts the service. If that failed, this and every
// later request is answered false right here, on the caller's thread.
void show_toast(ToastRequest request) {
    std::call_once(start_once, start_toast_service);
    if (!service_ready) {
        request.on_result.call(false);
        return;
    }
    if (std::optional<ToastRequest> dropped = pending.push(std::move(request))) {
        // Its caller may be waiting on the answer: tell it now, outside the lock.
        dropped->on_result.call(false);
    }
    if (HWND window = published_window.load()) PostMessageW(window, WM_TOAST_NEXT, 0, 0);
}

void notify(std::string_view title, std::string_view body) {
    const std::string shown_body = notice_body(body);
    // Compared after notice_body has run, so bodies that come out as the same text count as
    // repeats. A notice that is not admitted is dropped without a word.
    if (!notice_deduper.admit(title, shown_body, NoticeDeduper::Clock::now())) return;
    show_toast(ToastRequest{std::string(title), shown_body, {}, {}, {}, 5});
}

// The hooks are called on the toast thread. They are stored one after the other, not as a pair,
// and a null member switches its hook off.
void set_toast_anchor_hooks(ToastAnchorHooks hooks) {
    placement_hook = hooks.placement;
    request_shown_hook = hooks.request_shown;
}

// The new mode applies even if storing it fails; the result speaks only of the stored setting.
// This does not start the service: without a window, just the flag and the setting change.
Result<void> set_toast_compact(bool on) {
    load_toast_compact();
    compact_flag = on;
    Result<void> stored = settings_set("toast_compact", on ? "1" : "0");
    if (HWND window = published_window.load()) PostMessageW(window, WM_TOAST_RELAYOUT, 0, 0);
    return stored;
}

// Best effort: with the switch off, or without a temporary folder, nothing is written, and a
// failed append is ignored.
void toast_trace(std::string_view line) {
    if (!cli::env_switch("QV_TOAST_TRACE")) return;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return;
    (void)append_to_file(folder / "quillvane-toast-trace.log", std::string(line) + "\n");
}

}  // namespace qv::winui
