#pragma once
// The session's preference tasks: each menu choice becomes the remembered
// words in settings.ini and a control message to the host on a
// unidirectional stream of its own: "QVQ1" [plan][priority] for the quality
// plan, "QVCA" [1 ask / 0 auto] for the clipboard-file mode.
#include <array>
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/output.hpp"
#include "prefs/preferences_shared.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/winui/settings.hpp"

namespace qv::viewer {

// settings.ini words: "high", "low", "std1080", "highfps" for plans 0-3.
std::string_view plan_word(std::uint8_t plan);
// "smooth" (1), "sharpen" (0).
std::string_view priority_word(std::uint8_t priority);
// "1080P 高清", "720P 标清", "1080P 标清", "1080P 高帧率".
std::string_view plan_display_name(std::uint8_t plan);
// "流畅优先" (1), "文字优先" (0).
std::string_view priority_display_name(std::uint8_t priority);
// "接收前先询问" or "自动接收".
std::string_view clip_mode_display_name(bool ask);

std::array<std::uint8_t, 6> plan_message(std::uint8_t plan, std::uint8_t priority);
std::array<std::uint8_t, 5> clip_mode_message(bool ask);

// Where the tasks write and print.
struct PreferenceSinks {
    winui::SettingsStore* settings = nullptr;  // the process's settings.ini
    ViewerOutput out;
};

// Sends one "QVCA" message; prints the failure and returns false when the
// stream could not be opened, written or finished.
asio::awaitable<bool> send_clip_pref(net::Connection& connection, bool ask, const ViewerOutput& out);

// Takes menu ids until the queue closes: plan and priority ids store the
// choice, save both words and send "QVQ1"; 106 saves and sends the
// clipboard-file mode from `ask_before_clip_files`. Each id is handled to its
// end before the next, so the host sees the choices in order. A switch is
// reported as done only once its message is written and finished.
asio::awaitable<void> prefs_task(net::Connection connection, MenuCommandReceiver receiver, PreferenceSinks sinks);

// The session's starting clipboard-file mode, sent once.
asio::awaitable<void> clip_pref_task(net::Connection connection, bool ask, ViewerOutput out);

}  // namespace qv::viewer
