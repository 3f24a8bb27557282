#pragma once
// One session: the time one authenticated controller is served. Its start
// opens the encoder and the capture for this controller and starts the
// session tasks; it then watches the connection until the controller leaves,
// the tray asks the program to exit or the run-time limit passes; its end
// stops the media and the tasks and tells the user about the visit.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/host_context.hpp"
#include "base/output.hpp"
#include "base/shared_state.hpp"
#include "channels/channel_routes.hpp"
#include "qv/core/error.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::host {

struct ControllerVisit {
    std::string peer_text;                          // the remote address as the connection arrived
    std::chrono::steady_clock::time_point arrival;  // before authentication: the visit counts from here
};

// What a session tells the desktop, and its clock. The program fills these
// with the tray's and the toolkit's functions; tests record them.
struct SessionServices {
    std::function<void(std::string_view text)> append_connection_log;
    std::function<void()> refresh_main_window;
    std::function<void(std::string_view title, std::string_view body)> notify;
    std::function<std::string()> local_time_text;  // "2026-12-14 21:03:09"
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    HostFlags* flags = &host_flags();
    // What the session's channels need of the desktop.
    ChannelDesktop channels;
    // Runs a call that blocks (closing the encoder waits for its thread, a
    // rebuild under way included) off the runtime's workers.
    std::function<asio::awaitable<void>(std::function<void()> call)> blocking = run_on_blocking_pool;
};

// What the host says, in its log at start-up and as the cause of a session
// whose encoder did not open, when this Windows has no Media Foundation.
inline constexpr std::string_view no_media_foundation_text =
    "这台 Windows 没有 Media Foundation（N 版需安装“媒体功能包”）：视频只能用 OpenH264 编码"
    "（QV_ENCODER=openh264，openh264.dll 放在 qv-host.exe 旁）";
// The same when the kernel has no Media Foundation: the text above when this
// Windows has none, else what failed (the media feature is there, so it
// needs no installing).
std::string media_foundation_warning(const kernel::MediaFoundationProblem& problem);

inline constexpr std::chrono::milliseconds session_watch_tick{200};
// How long the video sender may take to end once its frame channel closed.
inline constexpr std::chrono::milliseconds video_sender_allowance{500};

// Serves one authenticated controller on `connection` (the caller keeps the
// endpoint and closes it with "bye" afterwards). Returns once the session has
// ended: the connection closed, the tray asked to exit (`flags->exit_requested`)
// or `deadline`, the run-time limit if there is one, passed. An error means the
// session could not start (the encoder or the capture did not open); it has
// then already been reported on standard error, in the log and in the
// connection log, the connection is closed with code `close_code_session_failed`
// and a reason naming the step, everything opened for it is closed again, and
// the caller goes back to waiting.
asio::awaitable<Result<void>> run_session(const SessionContext& context,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          const HostOutput& output, net::Connection connection, ControllerVisit visit,
                                          const SessionServices& services);

}  // namespace qv::host
