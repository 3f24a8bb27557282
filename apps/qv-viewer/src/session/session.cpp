#include "session/session.hpp"

#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/race.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/proto/code.hpp"

namespace qv::viewer {
namespace {

asio::awaitable<Result<std::optional<std::string>>> give_password(std::string password) {
    co_return std::optional<std::string>(std::move(password));
}

// A host that turned the viewer away without judging it (another controller
// got in first, newer callers took its place, or it went back to its
// signalling server) says so with its own code, and its reason tells which.
std::optional<Error> host_turned_away(const std::optional<net::CloseReason>& reason) {
    if (!reason || reason->kind != net::CloseReason::Kind::PeerApplication || reason->code != net::close_code_busy) {
        return std::nullopt;
    }
    if (reason->reason == net::close_reason_back_to_server) return Error(std::string(host_back_to_server_text));
    return Error(std::string(host_busy_text));
}

// A refusal (code 2) before this viewer sent anything judged nothing: the host
// stopped waiting for it to begin. A newer host says "auth timeout", an older
// one "auth failed"; both mean the wait.
bool host_stopped_waiting(const std::optional<net::CloseReason>& reason) {
    return reason && reason->kind == net::CloseReason::Kind::PeerApplication &&
           reason->code == net::close_code_auth_failed;
}

// The host's limit for a viewer to prove itself (counted from the connection)
// ran out, before the exchange began or in its middle: it names the host's
// wait, and nothing of a password was judged.
bool host_gave_up_waiting(const std::optional<net::CloseReason>& reason) {
    return reason && reason->kind == net::CloseReason::Kind::PeerApplication &&
           reason->reason == net::close_reason_auth_timeout;
}

// Why the attempt ends when the connection ended before authentication began.
Error let_go_before_auth(const net::CloseReason& reason) {
    if (auto away = host_turned_away(reason)) return *away;
    if (host_stopped_waiting(reason)) return Error(std::string(host_waited_too_long_text));
    // The host's reason is its own text.
    return Error(std::string(lost_at_prompt_text), printable_text(reason.display()));
}

asio::awaitable<net::CloseReason> take_down_when_closed(net::Connection connection,
                                                        std::shared_ptr<winui::Dismissal> dismissal) {
    auto closing = connection.closed();
    net::CloseReason reason = co_await std::move(closing);
    dismissal->dismiss();
    co_return reason;
}

// Shows one of the session's windows on the blocking pool and watches the
// connection meanwhile: the host may let go while the user reads or types
// (it waits only so long for a viewer to begin). Then the window is taken
// down at once and how the connection ended comes back; also when it ended
// just as the user closed the window.
asio::awaitable<std::optional<net::CloseReason>> show_while_connected(const SessionContext& context,
                                                                      net::Connection connection,
                                                                      std::function<void(winui::Dismissal&)> show) {
    using namespace asio::experimental::awaitable_operators;
    auto dismissal = std::make_shared<winui::Dismissal>();
    // The race ends only once the window has returned: what `show` refers to
    // outlives it.
    auto showing = context.blocking([show = std::move(show), dismissal] { show(*dismissal); });
    auto watching = take_down_when_closed(connection, dismissal);
    auto racing = race_on_strand(std::move(showing) || std::move(watching));
    auto first = co_await std::move(racing);
    if (first.index() == 1) co_return std::get<1>(std::move(first));
    co_return connection.close_reason();
}

// Replaced in one step: a write that fails (a full disk) leaves the code
// remembered before, never a part of the new one. A failure costs only the
// prefill and is not worth a word.
void remember_code(const fs::path& file, std::string_view code) {
    if (!create_folders(file.parent_path())) return;
    (void)write_file_replacing(file, last_code_text(code));
}

// An identity the store cannot vouch for (a changed one, or any the store
// cannot vouch for as it is unreadable, damaged or a later viewer's) goes on
// only as the user accepted it: --pin-fp naming it, an acceptance earlier in
// this run, or the box of a first attempt with a window. Anything else is
// refused like a refused connection, saying how to accept it on purpose.
// True when a box (now or earlier in this run) showed the user what the
// store lacks: only then may a damaged store be rewritten.
asio::awaitable<Result<bool>> accept_doubted_identity(const SessionContext& context, net::Connection connection,
                                                      bool rerun, bool pinned, const net::Fingerprint& fingerprint,
                                                      const HostRoute& route, const HostSighting& sighting) {
    const ViewerOptions& options = *context.options;
    const std::string fp = fingerprint_hex(fingerprint);
    const IdentityDoubt doubt = identity_doubt(fingerprint, sighting, route);
    if (pinned || context.accepted_identities->accepted(fp)) {
        context.out.print(fmt::format("{}，{}：{}", doubt.settled, pinned ? "已按 --pin-fp 接受" : "本次运行已确认过",
                                      net::fingerprint_text(fingerprint)));
        co_return !pinned;
    }
    std::string_view why;
    if (options.strict_identity) {
        why = "已开启严格模式（--strict-identity）";
    } else if (!options.window || options.no_prompt) {
        why = doubt.no_window;
    } else if (rerun) {
        why = doubt.rerun;
    }
    if (!why.empty()) co_return std::unexpected(identity_refusal(fingerprint, sighting, route, why));

    context.out.print(doubt.question);
    bool go_on = false;
    auto asking = show_while_connected(context, std::move(connection), [&](winui::Dismissal& dismissal) {
        go_on = context.ui.confirm_box(doubt.caption, doubt.question, dismissal);
    });
    if (auto gone = co_await std::move(asking)) co_return std::unexpected(let_go_before_auth(*gone));
    if (!go_on) co_return fail(std::string(doubt.cancelled));
    context.accepted_identities->accept(fp);
    co_return true;
}

}  // namespace

void AcceptedIdentities::accept(std::string fp) {
    std::lock_guard lock(mutex_);
    fingerprints_.insert(std::move(fp));
}

bool AcceptedIdentities::accepted(std::string_view fp) const {
    std::lock_guard lock(mutex_);
    return fingerprints_.find(fp) != fingerprints_.end();
}

std::string last_code_text(std::string_view code) {
    auto normal = proto::normalize_code(code);
    return (normal ? proto::code_to_string(*normal) : std::string(code)) + "\n";
}

bool host_said_goodbye(const std::optional<net::CloseReason>& reason) {
    return reason && reason->kind == net::CloseReason::Kind::PeerApplication && reason->code == net::close_code_bye;
}

AuthFailure judge_auth_failure(const auth::AuthError& error, bool proof_made,
                               const std::optional<net::CloseReason>& closed) {
    // A refusal on the stream is the host's answer, whatever closed the
    // connection in the pause after it (its limit may run out there).
    const bool refused = error.kind == auth::AuthError::Kind::Rejected;
    if (!refused) {
        if (auto away = host_turned_away(closed)) return {std::move(*away), false};
        // The host's limit cut the exchange, also one whose proof had gone
        // out (a user who typed in its last seconds). Or closed as refused
        // before the host asked for the proof, without a word on the stream:
        // an older host had stopped waiting before this viewer began (the
        // user closed the prompt just as the host let go).
        if (host_gave_up_waiting(closed) ||
            (error.kind == auth::AuthError::Kind::Transport && !proof_made && host_stopped_waiting(closed))) {
            return {Error(std::string(host_waited_too_long_text)), false};
        }
    }
    // A password the host refused (wrong, or locked out by it) must not be
    // tried again by the next reconnection; a lock-out before the proof did
    // not judge it. A transport error or a time-out says nothing about it: a
    // configured password stays. The host's reason is its own text.
    return {Error(fmt::format("访问密码认证失败：{}", printable_text(auth::display_auth_error(error)))),
            refused && proof_made};
}

namespace {

asio::awaitable<Result<SessionEnd>> go_on_with(const SessionContext& context, bool rerun, const ReachSettings& reach,
                                               const Result<Stored>& known, ReachedHost& host);

PinSettings pin_settings(const SessionContext& context) {
    const ViewerOptions& options = *context.options;
    return PinSettings{context.trust_path, options.strict_identity, context.now(), options.window};
}

}  // namespace

asio::awaitable<Result<SessionEnd>> run_session(const SessionContext& context, bool rerun) {
    const ViewerOptions& options = *context.options;
    ReachSettings reach = context.reach;
    if (!reach.blocking) reach.blocking = context.blocking;
    if (options.pin_fp) {
        reach.pin = parse_fingerprint(*options.pin_fp);
        if (!reach.pin) co_return std::unexpected(pin_fp_error(*options.pin_fp));
    }
    // Read before the host is reached, off the runtime's workers: however long
    // a large store takes, no limit of the host counts it.
    Result<Stored> known = Stored{};
    auto reading = context.blocking([&] { known = read_known_hosts(pin_settings(context), context.out); });
    co_await std::move(reading);
    auto reaching = reach_host(context.target, reach, context.out);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(reached.error());
    auto going = go_on_with(context, rerun, reach, known, *reached);
    auto ended = co_await std::move(going);
    // A host that ended the session on purpose is not to be taken again:
    // the run ends (with the reason the session gives, or its error).
    if (const auto closed = reached->connection.close_reason(); host_said_goodbye(closed)) {
        if (!ended) {
            auto none = RunStop::None;
            context.stop->compare_exchange_strong(none, RunStop::HostEnded);
        } else if (ended->kind == SessionEndKind::ConnectionEnded) {
            ended->kind = SessionEndKind::HostEnded;
            ended->host_reason = printable_text(closed->reason);
        }
    }
    if (!ended) {
        // The attempt ends here: the host hears it (and may serve someone
        // else) before the user is shown why, however long that box stays.
        reached->endpoint.endpoint.close(net::close_code_bye, net::close_reason_bye);
        auto closing = reached->connection.closed();
        (void)co_await std::move(closing);
    }
    co_return ended;
}

namespace {

asio::awaitable<Result<SessionEnd>> go_on_with(const SessionContext& context, bool rerun, const ReachSettings& reach,
                                               const Result<Stored>& known, ReachedHost& host) {
    const ViewerOptions& options = *context.options;
    const ViewerOutput& out = context.out;
    out.print(fmt::format("已连接：{}（{}）", endpoint_text(reached_address(host)), host.label));

    // The fingerprint the verifier recorded; the password proof is bound to it.
    const auto fingerprint = seen_fingerprint(host.endpoint);
    if (!fingerprint) co_return fail("拿不到对端证书指纹（TLS 握手没走完），为安全起见不继续连接");
    const PinSettings pin = pin_settings(context);
    const HostSighting sighting = look_up_host(*fingerprint, host.route, known, pin.store_path, out);
    // The handshake already held a pinned host to its pin: the pin decides,
    // for a host the store lacks as for a changed or unreadable one.
    const bool pinned = reach.pin == *fingerprint;
    if (sighting.sighting == Sighting::New && options.strict_identity && !pinned) {
        co_return std::unexpected(stranger_refusal(*fingerprint));
    }
    DamagedStore damaged = DamagedStore::leave;
    if (sighting.sighting == Sighting::Changed || sighting.sighting == Sighting::Unreadable ||
        sighting.sighting == Sighting::Damaged) {
        auto accepting =
            accept_doubted_identity(context, host.connection, rerun, pinned, *fingerprint, host.route, sighting);
        auto accepted = co_await std::move(accepting);
        if (!accepted) co_return std::unexpected(accepted.error());
        if (*accepted) damaged = DamagedStore::rewrite;
    }
    // Recorded only now that the identity is accepted, and before any proof;
    // off the runtime's workers, as the store may be large.
    PinReport report;
    auto recording =
        context.blocking([&] { report = record_host(*fingerprint, host.route, sighting, pin, damaged, out); });
    co_await std::move(recording);
    if (options.window && !report.box_text.empty()) {
        auto noticing = show_while_connected(context, host.connection, [&](winui::Dismissal& dismissal) {
            context.ui.first_sight_notice(report.box_text, dismissal);
        });
        // Taken down (or closed just as the host let go): it comes back next time.
        if (auto gone = co_await std::move(noticing)) co_return std::unexpected(let_go_before_auth(*gone));
        // A host the store could not take has no notice pending in it.
        if (report.sighting != Sighting::StoreFailed) {
            auto closing = context.blocking([&] { notice_closed(*fingerprint, pin, out); });
            co_await std::move(closing);
        }
    }

    // A run whose user stopped reconnecting goes no further with this host.
    if (context.user_stop->requested()) co_return fail(std::string(user_stopped_text));
    // Asked before the stream opens: the host's 15 s response limit must never
    // count the user's typing.
    std::optional<std::string> password = context.password->get();
    if (!password) {
        PasswordPromptResult asked;
        if (options.no_prompt) {
            asked = password_prompt_task(true, *context.password, {});
        } else {
            auto prompting = show_while_connected(context, host.connection, [&](winui::Dismissal& dismissal) {
                asked = context.ui.password_prompt(false, *context.password, dismissal);
            });
            if (auto gone = co_await std::move(prompting)) co_return std::unexpected(let_go_before_auth(*gone));
        }
        password = asked.password;
        if (!password) {
            const bool to_dialog =
                no_password_step(asked.outcome, context.from_dialog) == NoPasswordStep::back_to_dialog;
            context.stop->store(to_dialog ? RunStop::PromptCancelled : RunStop::PasswordUnavailable);
            co_return fail(to_dialog ? "没有输入访问密码，已取消连接" : "被控端要求访问密码，但没有可用的密码");
        }
    }

    // Stopped while the user was at the prompt: the typed password stays unsent.
    if (context.user_stop->requested()) co_return fail(std::string(user_stopped_text));
    // Set when the host's challenge takes the password: a refusal after that
    // is the host's verdict on it.
    auto proof_made = std::make_shared<bool>(false);
    auth::PasswordSource source = [password = *password, proof_made] {
        *proof_made = true;
        return give_password(password);
    };
    auto proving = net::client_handshake(host.connection, *fingerprint, std::string(viewer_version), std::move(source),
                                         context.auth_timings);
    auto proved = co_await std::move(proving);
    if (!proved) {
        if (proved.error().kind == auth::AuthError::Kind::PasswordRequired) {
            context.stop->store(RunStop::PasswordUnavailable);
        }
        AuthFailure failure = judge_auth_failure(proved.error(), *proof_made, host.connection.close_reason());
        if (failure.forget_password) context.password->set(std::nullopt);
        co_return std::unexpected(std::move(failure.error));
    }
    // The host is who it claims and let us in: its streams may now all wait
    // on our disk without holding up the others.
    host.connection.mark_proven();
    if (context.authenticated) context.authenticated();

    if (context.from_dialog && !host.route.code.empty()) remember_code(context.last_code_file, host.route.code);
    out.print(*proved ? "访问密码：校验通过" : "注意：被控端未设置访问密码，拿到连接码的人即可接管它");

    AuthenticatedHost session{host, options, rerun, context.send_backlog};
    auto running = context.after_auth(session);
    auto ended = co_await std::move(running);
    co_return ended;
}

}  // namespace

}  // namespace qv::viewer
