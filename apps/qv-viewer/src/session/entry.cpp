#include "session/entry.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/out_path.hpp"
#include "qv/core/command_line.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"
#include "qv/winui/build_check.hpp"
#include "session/reach.hpp"
#include "session/reconnect.hpp"

namespace qv::viewer {
namespace {

constexpr std::string_view log_target = "qv_viewer";

struct RunResult {
    Result<void> loop;
    RunStop stop = RunStop::None;
    std::vector<std::string> not_delivered;  // --send-file paths that never arrived
};

// A run whose --send-file paths did not all arrive ends with 1 once it is
// over, so that a script can tell; each failure was printed as it happened.
Result<int> run_outcome(const RunResult& result) {
    if (!result.loop) return std::unexpected(result.loop.error());
    if (!result.not_delivered.empty()) {
        return fail(fmt::format("有 {} 个 --send-file 文件没有送达被控端：{}", result.not_delivered.size(),
                                fmt::join(result.not_delivered, "、")));
    }
    return exit_ok;
}

class ViewerRun {
public:
    ViewerRun(ViewerServices& services, std::shared_ptr<const ViewerOptions> options)
        : services_(services),
          options_(std::move(options)),
          password_(std::make_shared<SharedPassword>(options_->password)) {}

    SharedPassword& password() { return *password_; }

    asio::awaitable<RunResult> run(ConnectTarget target, bool from_dialog) {
        SessionContext context;
        context.target = std::move(target);
        context.password = password_;
        context.options = options_;
        context.from_dialog = from_dialog;
        context.reach = reach_settings(*options_, services_.signal_pins);
        context.trust_path = options_->trust_file.value_or(services_.trust_path);
        context.last_code_file = services_.last_code_file;
        context.out = services_.out;
        context.ui = services_.ui;
        context.blocking = services_.blocking;
        context.after_auth = services_.after_auth;
        context.now = services_.now;
        context.send_backlog = std::make_shared<SendFileBacklog>(options_->send_files);
        const auto stop = context.stop;

        ReconnectDriver driver{
            [this, &context](bool rerun) { return services_.run_session(context, rerun); },
            services_.wait,
            services_.out.print,
            [stop] { return stop->load() != RunStop::None; },
            context.user_stop,
        };
        // With a window the user sees the reconnection and can stop it; the
        // host's goodbye is told in a box unless boxes are forbidden.
        if (options_->window) {
            if (services_.reconnect_notice) {
                driver.notice = services_.reconnect_notice([user_stop = context.user_stop] { user_stop->request(); });
                context.authenticated = [notice = driver.notice] { notice->hide(); };
            }
            if (services_.info_box && !options_->no_prompt) {
                driver.tell = [this](std::string text) -> asio::awaitable<void> {
                    auto showing = services_.blocking([&] { services_.info_box(session_over_caption, text); });
                    co_await std::move(showing);
                };
            }
        }
        auto looping =
            reconnect_loop(ReconnectSettings{options_->auto_reconnect, options_->reconnect_max}, std::move(driver));
        Result<void> ended = co_await std::move(looping);
        co_return RunResult{std::move(ended), stop->load(), context.send_backlog->not_delivered()};
    }

private:
    ViewerServices& services_;
    std::shared_ptr<const ViewerOptions> options_;
    SharedPasswordHolder password_;
};

// The hint ends the run with exit_no_go: the log keeps it as well.
void report_no_password(const ViewerServices& services) {
    log::error(log_target, "{}", password_hint);
    services.out.eprint(password_hint);
}

// Why the code typed into the dialog cannot be a connection code, in the
// dialog's words: an address belongs to --connect, and a paste longer than
// the box's answer keeps is counted whole. Nothing for a code that reads.
std::optional<std::string> dialog_code_refusal(const ConnectAnswer& answer) {
    const auto code = proto::normalize_code(answer.code);
    if (code) return std::nullopt;
    const std::string_view typed = trim_white_space(answer.code);
    if (typed.find_first_of(".:") != std::string_view::npos) {
        return fmt::format("连接码框只收连接码（被控端界面上显示的 10 位码），「{}」像是地址。按地址直连请用命令行："
                           "qv-viewer.exe --connect <ip:端口>",
                           cli::shown_value(typed));
    }
    if (answer.code_box_units > connect_field_max_units) {
        return fmt::format("连接码不合法：连接码长度应为 {} 位，框里却有 {} 个字符", proto::code_length,
                           answer.code_box_units);
    }
    return fmt::format("连接码不合法：{}", code.error().display());
}

asio::awaitable<Result<int>> dialog_mode(ViewerRun& run, ViewerServices& services, const ViewerOptions& options) {
    std::string prefill = read_dialog_prefill(services.last_code_file);
    while (true) {
        std::optional<ConnectAnswer> answer;
        // A dialog that fails counts as cancelled: there is nothing to connect to.
        try {
            co_await services.blocking([&] { answer = services.connect_dialog(prefill); });
        } catch (const std::exception&) {
            answer.reset();
        }
        if (!answer) co_return exit_ok;
        prefill = answer->code;
        if (const auto refusal = dialog_code_refusal(*answer)) {
            log::error(log_target, "{}", *refusal);
            services.out.eprint(*refusal);
            co_await services.blocking([&] { services.warn_box(code_refused_caption, *refusal); });
            continue;
        }
        auto password = dialog_run_password(answer->password, options.password);
        if (!password) {
            // Refused here, with the dialog again: sent, it would only count
            // towards locking the host.
            const std::string text = password.error().display();
            log::error(log_target, "{}", text);
            services.out.eprint(text);
            co_await services.blocking([&] { services.warn_box(password_refused_caption, text); });
            continue;
        }
        run.password().set(std::move(*password));

        auto running = run.run(CodeTarget{answer->code}, true);
        RunResult result = co_await std::move(running);
        if (result.stop == RunStop::PromptCancelled) continue;
        if (result.stop == RunStop::PasswordUnavailable) {
            report_no_password(services);
            co_return exit_no_go;
        }
        if (result.loop) co_return run_outcome(result);
        const std::string text = result.loop.error().display();
        log::error(log_target, "连接失败：{}", text);
        services.out.eprint(fmt::format("连接失败：{}", text));
        co_await services.blocking([&] { services.warn_box("连接失败", text); });
    }
}

asio::awaitable<Result<int>> viewer_run(const std::vector<std::string>& args, ViewerServices& services) {
    if (wants_version(args)) {
        services.out.print(version_line());
        co_return exit_ok;
    }
    if (wants_help(args)) {
        services.out.print(help_text());
        co_return exit_ok;
    }
    auto read = read_viewer_options(args, services.sources);
    if (!read) co_return std::unexpected(read.error());
    // A password no host could have ends the run before it connects.
    if (read->password) {
        auto usable =
            configured_password(*read->password, arg_value(args, "--password") ? "--password" : "QV_PASSWORD");
        if (!usable) co_return std::unexpected(usable.error());
        read->password = std::move(*usable);
    }
    auto options = std::make_shared<const ViewerOptions>(std::move(*read));
    if (options->out_path) {
        auto out_path = check_out_path(*options->out_path);
        if (!out_path) co_return std::unexpected(out_path.error());
        if (*out_path) services.out.eprint(**out_path);
    }
    // A named server that could never be trusted ends the run now, not at the
    // TLS handshake of the first connection; --no-server uses none.
    if (options->server_named && !options->no_server) {
        if (auto usable = signal::check_named_server(options->server, services.signal_pins, without_signalling_hint);
            !usable) {
            co_return std::unexpected(usable.error());
        }
    }

    auto target = command_line_target(args);
    if (!target) co_return std::unexpected(target.error());
    ViewerRun run(services, options);
    if (!*target) {
        // A script that forbids windows never waits on the dialog.
        if (options->no_prompt) co_return fail(std::string(no_target_text));
        auto asking = dialog_mode(run, services, *options);
        co_return co_await std::move(asking);
    }
    auto running = run.run(std::move(**target), false);
    RunResult result = co_await std::move(running);
    if (result.stop == RunStop::PasswordUnavailable || result.stop == RunStop::PromptCancelled) {
        report_no_password(services);
        co_return exit_no_go;
    }
    co_return run_outcome(result);
}

// A run nobody watches: --seconds bounds it, or QV_NO_PROMPT forbids boxes.
// The error that ends it goes to standard error (and the log) even without a
// console, never into a box that would hold the program until someone closes it.
bool unattended_run(ArgSpan args, const OptionSources& sources) {
    return arg_value(args, "--seconds").has_value() || (sources.env && cli::switch_on(sources.env("QV_NO_PROMPT")));
}

// Where every error that ends the program goes: the log, then the console or
// standard error, and a box only when someone watches and no console does.
void report_ending_error(ArgSpan args, const ViewerServices& services, bool console_usable, std::string_view caption,
                         std::string_view text) {
    log::error(log_target, "{}", text);
    if (console_usable || unattended_run(args, services.sources)) {
        services.out.eprint(text);
    } else {
        services.warn_box(caption, text);
    }
}

}  // namespace

bool wants_help(ArgSpan args) { return flag_present(args, "--help") || flag_present(args, "-h"); }

std::string help_text() {
    return "用法：qv-viewer [选项]\n"
           "不给 --connect 或 --code 时弹出连接对话框。\n"
           "\n"
           "找到被控端：\n"
           "  --connect <ip:端口>     直连被控端（IPv4 地址:端口，或 localhost:端口；被控端只在 IPv4 上等待连接）；\n"
           "                          同时给了 --code 时，直连不通再用连接码\n"
           "  --code <连接码>         经信令服务器按连接码找被控端（没有信令服务器的版本在局域网内找）\n"
           "  --server <主机:端口>    信令服务器（也可用环境变量 QV_SIGNAL）\n"
           "  --no-server             不用信令服务器\n"
           "  --lan                   先在局域网里按连接码找被控端，找不到再走信令\n"
           "  --tcp                   经信令做 TCP 打洞\n"
           "  --no-relay              不走服务器中转\n"
           "\n"
           "访问密码：\n"
           "  推荐用环境变量 QV_PASSWORD，或在弹出的密码框里输入。\n"
           "  --password <密码>       也能用，但命令行会被本机其他程序和命令历史看到\n"
           "  环境变量 QV_NO_PROMPT   设置后不弹密码框，也不弹连接对话框\n"
           "\n"
           "被控端身份：\n"
           "  --pin-fp <指纹>         只接受这个身份指纹（64 位十六进制，可带 - 或 : 分隔）\n"
           "  --strict-identity       拒绝没见过的被控端（也可用环境变量 QV_STRICT_IDENTITY）\n"
           "  --trust-file <路径>     已知被控端列表（默认是应用数据目录里的 trust.json）\n"
           "\n"
           "重连：\n"
           "  --reconnect-max <次数>  连续自动重连最多几次（默认 20）\n"
           "  --auto-reconnect        没有窗口时也自动重连\n"
           "  --no-auto-reconnect     从不自动重连\n"
           "\n"
           "会话：\n"
           "  --seconds <秒>          每次会话的时限；给了就不开窗口（默认 15 秒）\n"
           "  --quality <档位>        high / std1080 / low / highfps\n"
           "  --fps <取向>            smooth / sharpen\n"
           "  --window                不开窗口的运行也显示窗口\n"
           "  --decode                不开窗口，解码画面\n"
           "  --out <文件>            不开窗口，把收到的码流写进文件\n"
           "  --send-file <路径>      连上后把文件发给被控端，可重复；有文件没送达时退出码为 1\n"
           "  --no-clipboard          不同步剪贴板\n"
           "  --send-keys <按键脚本>  连上后发送按键脚本\n"
           "  --input-test            输入自检\n"
           "  --version, -V           显示版本\n"
           "  --help, -h              显示这份说明\n"
           "\n"
           "退出码：0 正常结束；1 出错（含选项不合法、--send-file 没送达）；"
           "2 Windows 版本太旧，或被控端要求访问密码而没有密码可用。";
}

asio::awaitable<int> viewer_async_main(std::vector<std::string> args, ViewerServices services) {
    // The build check comes after the console and the log, so that its
    // refusal goes where every other ending error goes.
    const bool console_usable = services.attach_parent_console();
    services.start_logging();
    if (const std::uint32_t build = services.os_build_number(); build < winui::minimum_os_build) {
        const winui::BuildWarning warning = winui::build_check_warning(build);
        report_ending_error(args, services, console_usable, warning.caption, warning.text);
        co_return exit_no_go;
    }
    Result<int> ended = exit_failed;
    try {
        auto running = viewer_run(args, services);
        ended = co_await std::move(running);
    } catch (const std::exception& failure) {
        // Thrown by the run itself (a session, a dialog), not by the
        // building of the runtime: it ends the program like any error.
        report_ending_error(args, services, console_usable, viewer_box_caption,
                            fmt::format("运行中出现意外错误：{}", failure.what()));
        co_return exit_failed;
    }
    if (ended) co_return *ended;
    report_ending_error(args, services, console_usable, viewer_box_caption, ended.error().display());
    co_return exit_failed;
}

int report_runtime_failure(const std::vector<std::string>& args, const ViewerServices& services,
                           std::string_view cause) {
    const bool console_usable = services.attach_parent_console();
    services.start_logging();
    report_ending_error(args, services, console_usable, viewer_box_caption,
                        fmt::format("Failed building the Runtime: {}", cause));
    return exit_failed;
}

}  // namespace qv::viewer
