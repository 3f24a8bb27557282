#pragma once
// What a viewer with a window shows between a lost session and the next one:
// a small window that names the attempt, counts down to it and offers "停止重连"
// (its close box stops as well). Without it a viewer would reconnect unseen
// for minutes and take the host back with the remembered password.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::viewer {

struct ReconnectStatus {
    std::uint32_t attempt = 0;  // the reconnection coming, 1-based
    std::uint32_t reconnect_max = 0;
    // When the attempt starts; now or earlier: it is under way.
    std::chrono::steady_clock::time_point next_try{};
    std::string last_failure;  // why the last reconnection failed; empty after a lost session
};

inline constexpr std::string_view reconnect_window_title = "Quillvane 控制端 · 正在重连";
inline constexpr std::string_view reconnect_stop_label = "停止重连";
inline constexpr std::string_view reconnect_stopping_text = "正在停止重连 …";

// The window's text at `now`: the attempt, then the seconds to it (rounded
// up) or that it is under way, then the last failure when there was one.
std::string reconnect_status_text(const ReconnectStatus& status, std::chrono::steady_clock::time_point now);

// The window as the reconnect loop drives it; each call returns at once.
class ReconnectNotice {
public:
    virtual ~ReconnectNotice() = default;
    // Shows the window (or updates it) with this status.
    virtual void show(const ReconnectStatus& status) = 0;
    // Takes it down; a later show brings it back.
    virtual void hide() = 0;
};

// Makes the notice; `on_stop` runs on the window's own thread when the user
// presses "停止重连" or closes the window.
using ReconnectNoticeMaker = std::function<std::unique_ptr<ReconnectNotice>(std::function<void()> on_stop)>;

}  // namespace qv::viewer

namespace qv::viewer {

// The window's class and its controls, for the tests that read it.
inline constexpr const wchar_t* reconnect_window_class = L"QvReconnectDlg";
inline constexpr int reconnect_text_id = 100;
inline constexpr int reconnect_stop_id = 2;  // IDCANCEL: Esc presses it too

// Windows only: the notice as a small window of its own thread, made at the
// first show and ended with the notice.
std::unique_ptr<ReconnectNotice> make_reconnect_window(std::function<void()> on_stop);

}  // namespace qv::viewer
