#include "reach/host_auth.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/close_codes.hpp"

namespace qv::host {

std::string peer_text(const asio::ip::udp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

namespace {

// A wrong password, and any refusal for the lock it earned.
bool counted_by_the_limiter(const auth::AuthError& error) {
    using enum auth::AuthError::Kind;
    return error.kind == WrongPassword || error.kind == TooManyAttempts || error.kind == LockedOut;
}

// When the lock-out in force ends; nothing outside one.
std::optional<auth::AttemptLimiter::Instant> lock_in_force(auth::SharedLimiter& shared) {
    std::lock_guard lock(shared.mutex);
    if (!shared.limiter.lock_remaining()) return std::nullopt;
    return shared.limiter.locked_until;
}

}  // namespace

std::shared_ptr<net::SourcePenalties> source_penalties(std::shared_ptr<auth::SharedLimiter> limiter) {
    net::SourcePenalties::Waiver during_lock_out;
    if (limiter) during_lock_out = [limiter] { return lock_in_force(*limiter).has_value(); };
    return std::make_shared<net::SourcePenalties>(net::SourcePenalties::Clock::now, net::penalised_sources_kept,
                                                  std::move(during_lock_out));
}

auth::AuthPolicy connection_policy(const fs::path& credential_path, const HostOutput& output) {
    const auto loaded = auth::load_credential(credential_path);
    if (!loaded) {
        output.print(fmt::format("拒绝连接：{}", auth::display_cred_error(loaded.error())));
    } else if (!*loaded) {
        output.print(fmt::format("拒绝连接：{}", auth::no_password_reason));
    }
    return auth::auth_policy_from(loaded);
}

asio::awaitable<std::optional<ControllerVisit>> authenticate_controller(
    net::Connection connection, std::optional<asio::ip::udp::endpoint> far_end, const AuthContext& context,
    const HostOutput& output, auth::AuthTimings timings, auth::Admission admit, std::function<void()> began,
    std::function<void(std::string_view)> note_in_connection_log) {
    const asio::ip::udp::endpoint peer = far_end.value_or(connection.remote_address());
    ControllerVisit arrival{peer_text(peer), std::chrono::steady_clock::now()};
    // What is said of this connection waits for the viewer to begin the
    // exchange: a stranger that never does is only counted (the controller
    // loop prints one line for all of them now and then), so that thousands
    // of them cannot flood the output. A viewer whose user is still typing
    // the password is announced when its first message comes.
    bool spoke = false;
    // During a lock-out the viewer is refused as soon as its hello is read,
    // and the refusals beyond the first from its address are only counted
    // (see TurnedAwayTally): what is said of it waits for its outcome then
    // (also when the lock ends before its hello is judged, which is rare).
    std::optional<auth::AttemptLimiter::Instant> lock_when_it_began;
    std::vector<std::string> held_lines;
    auto announce = [&] {
        spoke = true;
        if (began) began();
        lock_when_it_began = lock_in_force(*context.limiter);
        held_lines.push_back(fmt::format("有连接进来：{}，开始认证 …", arrival.peer_text));
        if (lock_when_it_began) return;
        for (const auto& line : held_lines) output.print(line);
        held_lines.clear();
    };
    // The credential file is read once the viewer's hello is judged and
    // again before its proof is, so that a password set while its user sat
    // at the prompt holds for it. What a missing or broken file makes the
    // host say is said once, after "有连接进来" (held with it during a
    // lock-out).
    bool policy_told = false;
    const auto say = [&](std::string_view line) {
        policy_told = true;
        if (lock_when_it_began) {
            held_lines.emplace_back(line);
        } else {
            output.print(line);
        }
    };
    const HostOutput policy_output{say, say};
    const HostOutput quiet{[](std::string_view) {}, [](std::string_view) {}};
    auth::PolicySource policy = [&] {
        return connection_policy(context.credential_path, policy_told ? quiet : policy_output);
    };
    // A right proof that is let in counts as proven before the viewer is told:
    // a viewer that hears it passed and leaves at once owes its source nothing.
    auth::Admission admit_and_prove = [admit = std::move(admit), connection]() mutable {
        const bool admitted = !admit || admit();
        if (admitted) connection.mark_proven();
        return admitted;
    };
    // A wrong password and the lock's refusals are the attempt limiter's to
    // count, and its answer tells the viewer when to try again: they are not
    // held against the address on top of that, so that the next viewer from
    // it hears the lock and its time rather than that the host is busy.
    // Settled before the refusal goes out: a viewer that hears it leaves at
    // once, and its end must not be charged first. Whatever else proved
    // nothing still counts against the address.
    // A proof refused because the host's user changed the password meanwhile
    // is no fault of the viewer's either.
    auth::RefusalNotice settle = [connection](const auth::AuthError& error) mutable {
        if (counted_by_the_limiter(error) || error.kind == auth::AuthError::Kind::PasswordChanged) {
            connection.settle_unproven();
        }
    };
    auto exchange = net::authenticate(connection, std::move(policy), *context.limiter, context.identity_digest, timings,
                                      timings.stream, std::move(admit_and_prove), announce, std::move(settle));
    const auto outcome = co_await std::move(exchange);
    // Abandoned by the controller loop (exit, deadline, a new code), which
    // has closed the endpoint and moved on: nothing more is said of this peer.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    const bool only_counted = lock_when_it_began && !outcome &&
                              outcome.error().kind == auth::AuthError::Kind::LockedOut && context.turned_away &&
                              !context.turned_away->tell_lock_refusal(peer.address(), *lock_when_it_began);
    if (!only_counted) {
        for (const auto& line : held_lines) output.print(line);
    }
    if (outcome) {
        // Proved: no longer one of the endpoint's unproven callers, and its
        // streams get room to wait on the disk without holding up the others.
        connection.mark_proven();
        output.print(fmt::format("访问密码：校验通过（控制端版本 {}）", printable_text(*outcome)));
        co_return arrival;
    }
    // Every connection turned away counts in the minute's line, also those
    // told line by line below.
    if (context.turned_away) context.turned_away->note(peer.address());
    if (outcome.error().kind == auth::AuthError::Kind::Busy) {
        log::info(log_targets::host, "{} 的证明有效，但另一个控制端已先进入：以忙碌关闭", arrival.peer_text);
        // Its proof was right: its source owes nothing for being turned away.
        connection.mark_proven();
        connection.close(net::close_code_busy, net::close_reason_busy);
        co_return std::nullopt;
    }
    if (spoke && !only_counted) {
        // The error may quote what the controller sent before proving anything.
        const std::string error = printable_text(auth::display_auth_error(outcome.error()));
        output.print(fmt::format("拒绝连接：{}（来自 {}）", error, arrival.peer_text));
        // Who keeps the host locked, for the user to block.
        if (counted_by_the_limiter(outcome.error())) {
            log::event(log::Level::Warn, log_targets::host, "拒绝连接",
                       {{"peer", arrival.peer_text}, {"error", error}});
            if (note_in_connection_log) note_in_connection_log(fmt::format("拒绝  {}  {}", arrival.peer_text, error));
        }
    }
    // A viewer that had not begun when its time ran out was not refused for
    // anything it sent: its user was still at the prompts, and is told so.
    const bool waited_out = !spoke && outcome.error().kind == auth::AuthError::Kind::Timeout;
    connection.close(net::close_code_auth_failed,
                     waited_out ? net::close_reason_auth_timeout : net::close_reason_auth_failed);
    co_return std::nullopt;
}

}  // namespace qv::host
