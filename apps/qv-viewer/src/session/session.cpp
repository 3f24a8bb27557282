#include "session/session.hpp"

#include <fstream>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/race.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/proto/code.hpp"

namespace qv::viewer {
namespace {

asio::awaitable<Result<std::optional<std::string>>> give_password(std::string password) {
    co_return std::optional<std::string>(std::move(password));
}

// Written in place, as the dialog reads it; a failure costs only the prefill.
void remember_code(const fs::path& file, std::string_view code) {
    if (!create_folders(file.parent_path())) return;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << last_code_text(code);
}

// The session's time limit; none waits until cancelled.
asio::awaitable<void> wait_limit(std::uint64_t seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (seconds == 0) {
        timer.expires_at(asio::steady_timer::time_point::max());
    } else {
        timer.expires_after(std::chrono::seconds(seconds));
    }
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string last_code_text(std::string_view code) {
    auto normal = proto::normalize_code(code);
    return (normal ? proto::code_to_string(*normal) : std::string(code)) + "\n";
}

asio::awaitable<Result<SessionEnd>> run_session(const SessionContext& context, bool rerun) {
    const ViewerOptions& options = *context.options;
    const ViewerOutput& out = context.out;

    ReachSettings reach = context.reach;
    if (!reach.blocking) reach.blocking = context.blocking;
    if (options.pin_fp) {
        reach.pin = parse_fingerprint(*options.pin_fp);
        if (!reach.pin) co_return std::unexpected(pin_fp_error(*options.pin_fp));
    }
    auto reaching = reach_host(context.target, reach, out);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(reached.error());
    ReachedHost& host = *reached;
    out.print(fmt::format("已连接：{}（{}）", endpoint_text(host.connection.remote_address()), host.label));

    // The fingerprint the verifier recorded; the password proof is bound to it.
    const auto fingerprint = seen_fingerprint(host.endpoint);
    if (!fingerprint) co_return fail("拿不到对端证书指纹（TLS 握手没走完），为安全起见不继续连接");
    const PinSettings pin{context.trust_path, options.strict_identity, context.now()};
    auto report = check_known_host(*fingerprint, host.route, pin, out);
    if (!report) co_return std::unexpected(report.error());
    if (options.window && report->sighting == Sighting::New) {
        co_await context.blocking([&] { context.ui.first_sight_notice(report->box_text); });
    } else if (options.window && report->sighting == Sighting::Changed) {
        co_await context.blocking([&] { context.ui.warn_box(changed_identity_caption, report->box_text); });
    }

    // Asked before the stream opens: the host's 15 s response limit must never
    // count the user's typing.
    std::optional<std::string> password = context.password->get();
    if (!password) {
        PasswordPromptResult asked;
        if (options.no_prompt) {
            asked = password_prompt_task(true, *context.password, {});
        } else {
            co_await context.blocking([&] { asked = context.ui.password_prompt(false, *context.password); });
        }
        password = asked.password;
        if (!password) {
            const bool to_dialog =
                no_password_step(asked.outcome, context.from_dialog) == NoPasswordStep::back_to_dialog;
            context.stop->store(to_dialog ? RunStop::PromptCancelled : RunStop::PasswordUnavailable);
            co_return fail(to_dialog ? "没有输入访问密码，已取消连接" : "被控端要求访问密码，但没有可用的密码");
        }
    }

    auth::PasswordSource source = [password = *password] { return give_password(password); };
    auto proving = net::client_handshake(host.connection, *fingerprint, std::string(viewer_version), std::move(source),
                                         context.auth_timings);
    auto proved = co_await std::move(proving);
    if (!proved) {
        if (proved.error().kind == auth::AuthError::Kind::PasswordRequired) {
            context.stop->store(RunStop::PasswordUnavailable);
        } else {
            // A wrong password must not be tried again by the next reconnection.
            context.password->set(std::nullopt);
        }
        co_return fail(fmt::format("访问密码认证失败：{}", auth::display_auth_error(proved.error())));
    }

    if (context.from_dialog && !host.route.code.empty()) remember_code(context.last_code_file, host.route.code);
    out.print(*proved ? "访问密码：校验通过" : "注意：被控端未设置访问密码，拿到连接码的人即可接管它");

    AuthenticatedHost session{host, options, rerun};
    auto running = context.after_auth(session);
    auto ended = co_await std::move(running);
    co_return ended;
}

asio::awaitable<Result<SessionEnd>> hold_connection(AuthenticatedHost& session,
                                                    std::function<asio::awaitable<void>()> interrupted,
                                                    const ViewerOutput& out) {
    using namespace asio::experimental::awaitable_operators;
    out.print("（这个版本只保持连接、还不显示远程画面；按 Ctrl+C 结束）");
    auto closing = session.host.connection.closed();
    auto limit = wait_limit(session.options.seconds);
    auto interrupt = interrupted();
    auto racing = race_on_strand(std::move(closing) || std::move(limit) || std::move(interrupt));
    auto first = co_await std::move(racing);
    SessionEnd end;
    if (first.index() == 0) {
        end.kind = SessionEndKind::ConnectionEnded;
        out.print(fmt::format("连接已结束：{}", std::get<0>(first).display()));
    } else {
        end.kind = first.index() == 1 ? SessionEndKind::TimeLimit : SessionEndKind::WindowClosed;
    }
    session.host.endpoint.endpoint.close(0, "bye");
    co_return end;
}

}  // namespace qv::viewer
