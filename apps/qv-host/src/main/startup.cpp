/*
 * Takes the host from its command line to the call that serves controllers. run_host settles the
 * handed-over arguments and environment, opens the log, and lets start_up fill one HostContext
 * that serve then works on. A StepOutcome has three forms: an error, an exit code that ends the
 * program, or nothing, which means carry on. The steps depend on their order: commands that end
 * the program come first, then the claim to be the running instance, and after it the connection
 * code, firewall, tray and media kernel.
 */
#include "main/startup.hpp"

#include <fmt/format.h>

#include "base/code_file.hpp"
#include "base/log_targets.hpp"
#include "main/one_shot.hpp"
#include "qv/auth/cred.hpp"
#include "qv/core/log.hpp"
#include "qv/net/identity.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/signal/client.hpp"
#include "qv/winui/log_setup.hpp"
#include "reach/session.hpp"
#include "system/relaunch_environment.hpp"

namespace qv::host {

namespace {

// What the credential file said at start-up.
enum class PasswordState { Stored, Broken, Missing };

// Loading has two layers: the outer result fails when the file cannot be used, and the inner one
// is empty when no credential is stored. Keeping Broken apart from Missing matters, because
// generate_missing_password acts on Missing alone and so leaves a damaged file as it is.
PasswordState report_password_state(const fs::path& credential_path, const HostOutput& output) {
    auto loaded = auth::load_credential(credential_path);
    if (!loaded) {
        output.eprint(
            fmt::format("访问密码文件有问题（连接都会被拒绝）：{}", auth::display_cred_error(loaded.error())));
        return PasswordState::Broken;
    }
    if (!*loaded) return PasswordState::Missing;
    output.print(fmt::format("访问密码：已启用（{}）", path_text(credential_path)));
    return PasswordState::Stored;
}

// Only a host that goes on to serve makes a password, right before serving:
// one made by an instance that ends, hands over or fails a later start-up
// step (started from Explorer, with no console to show it) would be a stored
// password nobody saw.
void generate_missing_password(const fs::path& credential_path, const HostServices& services) {
    // Another instance may have stored one meanwhile.
    if (report_password_state(credential_path, services.output) != PasswordState::Missing) return;
    // The file receives the derived credential, so the message and the remember call below are
    // where this function passes on the clear text.
    std::string password = auth::random_password();
    auto credential = auth::derive_credential(password);
    // Both failures end up in one result, so a failed derivation and a failed save share the
    // branch below.
    Result<void, auth::CredError> saved =
        credential ? auth::save_credential(credential_path, *credential) : std::unexpected(credential.error());
    if (!saved) {
        // This does not stop the start-up: the host goes on to serve without a stored password.
        services.output.eprint(fmt::format("自动生成访问密码失败：{}。在重新设置之前，所有连接都会被拒绝。",
                                           auth::display_cred_error(saved.error())));
        return;
    }
    services.output.print(
        fmt::format("访问密码：已自动生成 {}（{}）—— 连同连接码一起发给对方", password, path_text(credential_path)));
    // Moved out last, because the message above still reads the password.
    services.remember_generated_password(std::move(password));
}

// Steps 5 and 6: the identity, with --reset-identity and --fingerprint.
StepOutcome settle_identity(HostContext& context, const HostServices& services) {
    const auto given = arg_value(context.args, "--identity-file");
    context.identity_path = given ? path_from_utf8(*given) : net::identity_path();
    // Handled before the load below, so an identity file that cannot be loaded does not block a
    // reset at this point.
    if (flag_present(context.args, "--reset-identity")) return reset_identity(context.identity_path, services.output);
    auto loaded = net::load_or_create_identity(context.identity_path);
    if (!loaded) {
        return std::unexpected(
            loaded.error().context(fmt::format("加载被控端身份失败（{}）", path_text(context.identity_path))));
    }
    if (loaded->created)
        services.output.print(fmt::format("首次运行：已生成被控端身份（{}）", path_text(context.identity_path)));
    // From here the context owns the identity. The digest is taken from that copy, as the loaded
    // one has been moved from.
    context.identity = std::move(loaded->identity);
    context.auth.identity_digest = net::identity_fingerprint(context.identity);
    context.fingerprint = net::fingerprint_text(context.auth.identity_digest);
    services.output.print(fmt::format("被控端身份指纹：{}", context.fingerprint));
    // Ends after the load, so asking for the fingerprint on a first run also creates the identity.
    // It comes before the identity is installed for the server, which a one-shot command does not
    // need.
    if (flag_present(context.args, "--fingerprint")) return exit_ok;
    net::install_server_identity(context.identity);
    return std::nullopt;
}

// Step 9: one host per log-on session, and the elevated restart. True when
// this instance goes on to serve.
bool become_the_instance(const HostContext& context, const HostServices& services) {
    bool owned = false;
    // A takeover skips both the running check and the elevated restart, and relies on its own
    // result for ownership.
    if (flag_present(context.args, "--takeover")) {
        owned = services.take_over_instance();
    } else {
        // Checked before the elevation, so that no elevated copy is started merely to find a host
        // already there.
        if (services.instance_running()) {
            services.report_already_running();
            return false;
        }
        if (!flag_present(context.args, "--no-elevate") && !services.is_elevated() && services.elevation_allowed()) {
            // Once the elevated copy has been launched this instance gives way, and start_up turns
            // the false into a normal exit. If the launch fails, the refusal is stored and this
            // instance carries on with ordinary rights.
            if (services.relaunch_host_elevated(arguments_after_program(context.args))) return false;
            services.store_elevation_refused();
            services.output.eprint("未获得管理员权限：本次以普通权限运行，管理员窗口可能收不到键鼠");
        }
        // Claimed after the relaunch attempt, so that this process does not hold the mutex while
        // an elevated copy starts. The claim can still fail although the check above passed, when
        // another instance got in between.
        owned = services.create_instance_mutex();
    }
    // Covers a failed takeover as well as a lost race for the mutex.
    if (!owned) services.report_already_running();
    return owned;
}

// Steps 16 to 21: run-time limit, capture settings, the kernel, the bitrate,
// signalling settings, the injector and the limiter.
Result<void> prepare_serving(HostContext& context, const HostServices& services) {
    const ArgSpan args = context.args;
    LoopContext& loop = context.loop;
    SessionContext& session = context.session;
    // The deadline counts from this moment, not from the start of the process.
    loop.deadline = deadline_from_secs(arg_u32(args, "--seconds"), std::chrono::steady_clock::now());
    session.capture_fps = capture_fps_option(args);
    session.monitor = arg_u32(args, "--monitor").value_or(0);
    session.no_skip = flag_present(args, "--no-skip");

    auto created = kernel::create_kernel_call();
    if (!created) return std::unexpected(created.error().to_error().context("创建媒体内核失败"));
    // The context keeps the handle from here on, and the calls below all dereference it, so
    // nothing may query the kernel before this line.
    session.kernel.emplace(*created);
    context.caps = kernel::get_caps_call(*session.kernel);
    session.screen = kernel::get_screen_call(*session.kernel);
    log::info(log_targets::host, "媒体内核就绪 caps=0x{:08X} displays={} screen={}x{}", context.caps.flags,
              session.screen.count, session.screen.width, session.screen.height);
    // A missing Media Foundation is logged but does not end the start-up, unlike a kernel that
    // could not be created.
    if (const auto missing = kernel::media_foundation_problem_call(*session.kernel))
        log::warn(log_targets::host, "{}", media_foundation_warning(*missing));

    // An unsuitable monitor number is also just a warning, shown on the console as well because
    // the user chose it.
    if (auto note = monitor_note(session.monitor, session.screen.count)) {
        log::warn(log_targets::host, "{}", *note);
        services.output.eprint(*note);
    }

    // A zero size is fatal, since the default bitrate and later the picture size come from it.
    // Without --kbps, a screen 768 lines high starts from 3000 kbps and one 1080 lines high from
    // 6000.
    if (session.screen.width == 0 || session.screen.height == 0) return fail("取不到显示器尺寸");
    // Values outside what the encoders take were refused right after the command line was read.
    session.kbps = arg_u32(args, "--kbps").value_or(session.screen.height <= 800 ? 3000 : 6000);

    // Kept apart from the resolved server below, so that later code can tell a server somebody
    // named from a default one.
    loop.server_explicit = server_from_env(arg_value(args, "--server"));
    loop.no_server = flag_present(args, "--no-server");
    loop.tcp = flag_present(args, "--tcp");
    loop.signal_pins = services.signal_pins;
    loop.relay_allowed = !flag_present(args, "--no-relay");
    loop.server = default_server(loop.server_explicit);
    // True for a named server or a built-in one; otherwise the value in loop.server rests on
    // neither.
    loop.server_known = loop.server_explicit.has_value() || signal::built_in_signal_server().has_value();

    // Started after the size check, so a host that cannot serve does not start an input thread
    // first.
    if (auto started = kernel::start_injector_call(*session.kernel); !started) {
        return std::unexpected(started.error().to_error().context("启动输入注入线程失败"));
    }
    // Held by shared pointer, so copies of the authentication settings count against the same
    // limiter.
    context.auth.limiter = std::make_shared<auth::SharedLimiter>();
    return {};
}

// Everything before the controller loop; an outcome with a code ends the program.
StepOutcome start_up(HostContext& context, const HostServices& services, const fs::path& log_path) {
    const HostOutput& output = services.output;
    const ArgSpan args = context.args;

    // Answered before the options are checked, so the version can be printed even beside an option
    // that would be refused.
    if (flag_present(args, "--version") || flag_present(args, "-V")) {
        output.print(version_line());
        return exit_ok;
    }
    auto checked = check_options(args, services.signal_pins);
    if (!checked) return std::unexpected(checked.error());
    // Each warning goes to the log and to standard error, and the start-up continues.
    for (const std::string& warning : *checked) {
        log::warn(log_targets::host, "{}", warning);
        output.eprint(warning);
    }

    const auto auth_file = arg_value(args, "--auth-file");
    context.auth.credential_path = auth_file ? path_from_utf8(*auth_file) : auth::default_auth_path();
    // The test reads two layers: an error or an engaged exit code is returned, and an empty
    // outcome falls through. Exit code 0 also ends the program, because the test asks whether a
    // code is present and not whether it is nonzero. The later steps use the same form.
    if (auto ended = credential_commands(args, context.auth.credential_path, output); !ended || *ended) return ended;

    if (auto ended = settle_identity(context, services); !ended || *ended) return ended;

    // Remembered until the very end of start-up, where a Missing state leads to a generated
    // password.
    const PasswordState password = report_password_state(context.auth.credential_path, output);

    if (auto ended = autostart_commands(args, services, log_path); !ended || *ended) return ended;

    // Giving way to another instance is a normal end, so the exit code is 0 here.
    if (!become_the_instance(context, services)) return exit_ok;

    // A value that is no port from 1 to 65535 was refused right after the command line was read.
    context.loop.listen_port = arg_u32(args, "--listen").value_or(default_listen_port);

    // Must come before the tray thread, which receives the code state, the code path and the send
    // queue chosen here.
    auto code = choose_code(args, output);
    if (!code) return std::unexpected(code.error());
    context.code_path = std::move(code->code_path);
    context.loop.code_state = std::move(code->code_state);
    context.session.send_queue = std::move(code->send_queue);

    // A firewall thread that fails to start ends the program, while the result of starting the
    // tray is ignored.
    if (auto firewall = services.start_firewall_thread(); !firewall) return std::unexpected(firewall.error());
    (void)services.spawn_tray_thread(TrayStart{context.loop.code_state, context.auth.credential_path,
                                               context.fingerprint, context.code_path, context.session.send_queue});
    if (flag_present(args, "--show-code")) {
        // Gives the tray thread spawned just above 300 ms to come up before the window is
        // requested.
        services.sleep(std::chrono::milliseconds(300));
        services.show_code_window();
    }

    if (auto prepared = prepare_serving(context, services); !prepared) return std::unexpected(prepared.error());
    // Last, after each step that can still fail. A Stored or Broken state skips it.
    if (password == PasswordState::Missing) generate_missing_password(context.auth.credential_path, services);
    return std::nullopt;
}

}  // namespace

// The coroutine owns the arguments but keeps a reference to the services, which must therefore
// outlive it.
asio::awaitable<Result<int>> run_host(Args args, const HostServices& services) {
    // Before the log filter (QV_LOG) or anything else reads a variable.
    auto handover = take_handover(std::move(args), services.is_elevated);
    if (!handover) {
        // The log is where an elevated copy's failure is looked for: it is
        // opened with this process's own filter, the handed one being what failed.
        (void)winui::install_file_logging("qv-host", services.output.err);
        co_return std::unexpected(handover.error());
    }
    // Must precede the opening of the log, whose filter is read from the environment.
    if (handover->environment) apply_handed_environment(*handover->environment);
    const fs::path log_path = winui::install_file_logging("qv-host", services.output.err);
    // Lives in this coroutine's frame, and serving is awaited below, so the reference given to
    // serve stays valid throughout.
    HostContext context;
    context.args = std::move(handover->args);
    const StepOutcome started = start_up(context, services, log_path);
    if (!started) co_return std::unexpected(started.error());
    // The first star unwraps the result and the second the optional exit code, so a finished
    // one-shot command returns here without serving.
    if (*started) co_return **started;
    auto serving = services.serve(context);
    Result<void> served = co_await std::move(serving);
    if (!served) co_return std::unexpected(served.error());
    co_return exit_ok;
}

void report_already_running(bool errors_on_output, const HostOutput& output,
                            const std::function<void(std::string_view, std::string_view)>& show_box) {
    // One channel is used, never both: a box would be redundant when somebody reads the error
    // stream.
    if (errors_on_output) {
        output.eprint("已经有一个被控端在运行（托盘里那个）。这个实例退出。");
        return;
    }
    show_box(host_box_caption, "已经有一个被控端在运行（右下角托盘图标）。\n这个实例不再启动，用托盘那个就行。");
}

}  // namespace qv::host
