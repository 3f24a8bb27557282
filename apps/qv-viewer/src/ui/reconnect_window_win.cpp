// The reconnect notice as a window of its own: a thread that owns it (the
// picture window and its thread are gone between sessions), a text that
// counts down to the next attempt, and "停止重连".
#include <windows.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "qv/core/utf.hpp"
#include "qv/winui/prompt.hpp"
#include "qv/winui/prompt_win.hpp"
#include "qv/winui/thread_name.hpp"
#include "ui/reconnect_notice.hpp"

namespace qv::viewer {
namespace {

constexpr UINT wm_notice_show = WM_APP + 20;
constexpr UINT wm_notice_hide = WM_APP + 21;
constexpr UINT wm_notice_end = WM_APP + 22;
constexpr UINT_PTR countdown_timer = 1;
constexpr int window_width = 400;
constexpr int window_height = 170;

// What the window shows, written by the loop and read by the window thread.
struct NoticeState {
    // Guards `status` and `stopped`, which two threads use. `on_stop` is set before the thread
    // starts, and `shown` is used by the window thread alone, without the lock.
    std::mutex mutex;
    ReconnectStatus status;
    bool stopped = false;  // the user asked: the text says so until the window goes
    std::function<void()> on_stop;
    std::wstring shown;  // the text now on screen, to leave it alone when unchanged
};

NoticeState* notice_state_of(HWND window) { return reinterpret_cast<NoticeState*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// Builds the text from the state under the lock, then touches the control after releasing it, so
// the reconnect loop never waits on the window to update its status.
void refresh_notice_text(HWND window, NoticeState& state) {
    std::wstring text;
    {
        std::lock_guard lock(state.mutex);
        text = utf8_to_wide(state.stopped ? std::string(reconnect_stopping_text)
                                          : reconnect_status_text(state.status, std::chrono::steady_clock::now()));
    }
    // The window's multi-line text wants CR LF.
    std::wstring lines;
    for (const wchar_t c : text) {
        if (c == L'\n') lines += L'\r';
        lines += c;
    }
    // The timer fires several times a second while the countdown changes once, so most ticks end
    // here without a repaint.
    if (lines == state.shown) return;
    state.shown = lines;
    SetDlgItemTextW(window, reconnect_text_id, lines.c_str());
}

// Runs on the window thread for the button, Esc and the close box. The first press wins; `stopped`
// is never reset, so a later show still displays the stopping text.
void stop_pressed(HWND window, NoticeState& state) {
    std::function<void()> on_stop;
    {
        std::lock_guard lock(state.mutex);
        if (state.stopped) return;
        state.stopped = true;
        // Copied so that it can be called after the lock is released; a callback that leads to
        // show() would otherwise block on the same mutex. It must not destroy the notice, whose
        // destructor joins this very thread.
        on_stop = state.on_stop;
    }
    EnableWindow(GetDlgItem(window, reconnect_stop_id), FALSE);
    refresh_notice_text(window, state);
    if (on_stop) on_stop();
}

LRESULT CALLBACK reconnect_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    NoticeState* const state = notice_state_of(window);
    // Messages sent while the window is being created arrive before its user-data slot is filled,
    // and get the default handling.
    if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    case wm_notice_show:
        refresh_notice_text(window, *state);
        // Only a hidden window is raised, so a status update does not take the focus again.
        if (!IsWindowVisible(window)) {
            ShowWindow(window, SW_SHOWNORMAL);
            SetForegroundWindow(window);
        }
        return 0;
    case wm_notice_hide: ShowWindow(window, SW_HIDE); return 0;
    case WM_TIMER:
        if (wparam == countdown_timer && IsWindowVisible(window)) refresh_notice_text(window, *state);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wparam) == reconnect_stop_id) stop_pressed(window, *state);
        return 0;
    // Closing the window is a stop as well: it never goes while the loop runs.
    case WM_CLOSE: stop_pressed(window, *state); return 0;
    case wm_notice_end: DestroyWindow(window); return 0;
    // Posts the WM_QUIT that ends the loop in notice_thread, which lets the destructor's join
    // return.
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

void register_reconnect_class() {
    static const bool registered = [] {
        winui::register_dialog_class(reconnect_window_class, reconnect_wndproc);
        return true;
    }();
    (void)registered;
}

// Creates the window on this thread, because a window's messages go to the thread that made it.
// `reply` is answered on both the success and the failure path, since start() is blocked on it.
void notice_thread(NoticeState* state, std::promise<HWND> reply) {
    winui::name_this_thread(L"qv-reconnect");
    register_reconnect_class();
    const winui::WindowOrigin origin =
        winui::prompt_origin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    const HWND window =
        winui::create_dialog_window(reconnect_window_class, reconnect_window_title, origin, window_width, window_height);
    if (window == nullptr) {
        reply.set_value(nullptr);
        return;
    }
    winui::add_dialog_control(window, L"STATIC", L"", 0, 0, {14, 14, 364, 74}, reconnect_text_id);
    winui::add_dialog_control(window, L"BUTTON", utf8_to_wide(reconnect_stop_label), 0, WS_TABSTOP | BS_DEFPUSHBUTTON,
                              {282, 94, 96, 28}, reconnect_stop_id);
    // Set before the handle is handed out, so the first posted show already finds the state.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    // Four ticks a second keep the displayed second at most about a quarter second late.
    SetTimer(window, countdown_timer, 250, nullptr);
    reply.set_value(window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Gives the window dialog keys: Esc becomes a command with identifier 2, the stop
        // button's.
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    // Reached with a live window only if the loop ended some other way than wm_notice_end.
    // Emptying the slot first keeps the destruction from reaching `state`.
    if (IsWindow(window)) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
}

class ReconnectWindow final : public ReconnectNotice {
public:
    explicit ReconnectWindow(std::function<void()> on_stop) { state_.on_stop = std::move(on_stop); }
    ReconnectWindow(const ReconnectWindow&) = delete;
    ReconnectWindow& operator=(const ReconnectWindow&) = delete;
    // Posts the end message rather than destroying the window, which only its own thread may do.
    // The join comes before `state_` goes, as the thread holds a pointer to it.
    ~ReconnectWindow() override {
        if (!thread_.joinable()) return;
        if (window_ != nullptr) PostMessageW(window_, wm_notice_end, 0, 0);
        thread_.join();
    }

    void show(const ReconnectStatus& status) override {
        {
            std::lock_guard lock(state_.mutex);
            state_.status = status;
        }
        if (!thread_.joinable()) start();
        // The message carries no status: the window thread reads the latest one under the lock, so
        // several queued shows all draw the newest.
        if (window_ != nullptr) PostMessageW(window_, wm_notice_show, 0, 0);
    }
    void hide() override {
        if (window_ != nullptr) PostMessageW(window_, wm_notice_hide, 0, 0);
    }

private:
    // A window that cannot be made leaves the run as it was without one.
    void start() {
        std::promise<HWND> reply;
        auto made = reply.get_future();
        thread_ = std::thread(notice_thread, &state_, std::move(reply));
        window_ = made.get();
    }

    NoticeState state_;
    std::thread thread_;
    HWND window_ = nullptr;
};

}  // namespace

std::unique_ptr<ReconnectNotice> make_reconnect_window(std::function<void()> on_stop) {
    return std::make_unique<ReconnectWindow>(std::move(on_stop));
}

}  // namespace qv::viewer
