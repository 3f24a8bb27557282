#pragma once
// The asynchronous main of qv-viewer: the console, logging, the Windows build
// gate, the options, the dispatch to a command-line target or the connect
// dialog, the reconnect loop around the sessions, the display of an error
// that reaches the top (always logged as well) and the exit code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/options.hpp"
#include "core/output.hpp"
#include "session/session.hpp"
#include "ui/connect_dialog.hpp"
#include "ui/reconnect_notice.hpp"

namespace qv::viewer {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
// Windows too old, or a password demanded and none to be had.
inline constexpr int exit_no_go = 2;

inline constexpr std::string_view viewer_box_caption = "Quillvane 2 控制端";

// The system around the program; the Windows entry fills it with the real
// services, tests with recorders and fakes.
struct ViewerServices {
    std::function<std::uint32_t()> os_build_number;  // 0 when it cannot be read
    std::function<bool()> attach_parent_console;     // true when a console is usable
    std::function<void()> start_logging;
    OptionSources sources;
    ViewerOutput out;
    // Both block until the user is done with them; run on the blocking pool.
    std::function<void(std::string_view caption, std::string_view text)> warn_box;
    // The same with the information icon (why a run ended without a fault).
    std::function<void(std::string_view caption, std::string_view text)> info_box;
    // The notice a run with a window shows while it reconnects; nothing: none.
    ReconnectNoticeMaker reconnect_notice;
    std::function<std::optional<ConnectAnswer>(const std::string& prefill)> connect_dialog;
    SessionUi ui;
    BlockingRunner blocking;
    std::function<asio::awaitable<void>(std::chrono::seconds pause)> wait;
    // One session; the program passes run_session.
    std::function<asio::awaitable<Result<SessionEnd>>(const SessionContext& context, bool rerun)> run_session;
    AfterAuthentication after_auth;
    std::function<std::uint64_t()> now;
    fs::path trust_path;      // used when --trust-file names none
    fs::path last_code_file;  // the dialog's prefill and what a dialog run remembers
    // The pins of the signalling server's certificate (the build's); a server
    // named by --server or QV_SIGNAL is refused at start when there are none.
    std::vector<std::string> signal_pins;
};

// "用法：…": every option with one line each.
std::string help_text();
bool wants_help(ArgSpan args);

// The hint printed when the host demands a password and none can be had.
inline constexpr std::string_view password_hint =
    "被控端要求访问密码。用 --password <密码> 或环境变量 QV_PASSWORD 提供（设置 QV_NO_PROMPT=1 可禁止弹窗）。";

// The caption of the box that says the host ended the session.
inline constexpr std::string_view session_over_caption = "会话已结束";

// The caption of the box that refuses a password typed into the connect dialog.
inline constexpr std::string_view password_refused_caption = "访问密码不对";
inline constexpr std::string_view code_refused_caption = "连接码不对";

// A run without a target under QV_NO_PROMPT, which forbids the dialog.
inline constexpr std::string_view no_target_text =
    "没有给 --connect 或 --code，而设置了 QV_NO_PROMPT 不弹连接对话框：用 --connect <ip:端口> 或 --code <连接码> "
    "指定被控端";

// Attaches the console, starts logging, refuses a Windows build that is too
// old (exit code 2), runs the viewer and shows an error that reaches the top.
// Every ending error, the refused build's and an exception thrown by the run
// included, goes to the log and then to the console, or to standard error in
// a run nobody watches (--seconds, QV_NO_PROMPT), and only otherwise into a box.
asio::awaitable<int> viewer_async_main(std::vector<std::string> args, ViewerServices services);

// The runtime could not be built, so nothing of the program ran: `cause` is
// reported like every ending error (console and logging set up first) and
// the exit code is 1.
int report_runtime_failure(const std::vector<std::string>& args, const ViewerServices& services,
                           std::string_view cause);

}  // namespace qv::viewer
