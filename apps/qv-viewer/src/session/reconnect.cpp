/*
 * Runs viewer sessions in a loop and decides after each one whether the run ends or another
 * session follows a pause. reconnect_loop awaits a session, passes its outcome to
 * next_reconnect_step and acts on the variant that comes back. ReconnectState carries the count
 * between rounds, and only next_reconnect_step changes it. The user's stop is checked first, then
 * the driver's, and both before that step, so a stopped run counts no attempt and prints no retry
 * line.
 */
#include "session/reconnect.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "qv/core/race.hpp"

namespace qv::viewer {

// Attempt 0 pauses like attempt 1, and from the fourth on the pause stays at 8 s: twenty attempts
// in a row pause 1 + 2 + 4 + 17 × 8 = 143 s.
std::chrono::seconds reconnect_pause(std::uint32_t attempt) {
    if (attempt <= 1) return std::chrono::seconds(1);
    if (attempt == 2) return std::chrono::seconds(2);
    if (attempt == 3) return std::chrono::seconds(4);
    return std::chrono::seconds(8);
}

std::string host_ended_text(std::string_view host_reason) {
    return fmt::format("被控端结束了这次会话（它给的原因：{}），不再自动重连", host_reason);
}

ReconnectStep next_reconnect_step(ReconnectState& state, const ReconnectSettings& settings,
                                  const Result<SessionEnd>& outcome,
                                  const std::function<void(std::string_view)>& note) {
    if (outcome) {
        // The host's user quit it or ended the session: the host is gone on
        // purpose, and a viewer that came back would take it unasked.
        if (outcome->kind == SessionEndKind::HostEnded) return ReconnectStop{{}, host_ended_text(outcome->host_reason)};
        // With reconnecting off, even a lost connection ends the run as a success, and the empty
        // notice keeps the loop silent.
        if (outcome->kind != SessionEndKind::ConnectionEnded || !settings.auto_reconnect) return ReconnectStop{{}};
        // A session that showed frames worked: only consecutive fruitless tries count.
        state.attempt = outcome->frames > 0 ? 1 : state.attempt + 1;
        // With a maximum of 20, a loss without frames after attempt 20 makes 21 and stops. With 0,
        // even a session that showed frames stops here, as its restarted count of 1 is already too
        // high.
        if (state.attempt > settings.reconnect_max) {
            note(fmt::format("重连次数用尽（{} 次），放弃", settings.reconnect_max));
            return ReconnectStop{
                fail(fmt::format("连接反复中断，已自动重连 {} 次仍未恢复。检查被控端是否还在运行、连接码是否换过。",
                                 settings.reconnect_max))};
        }
        state.rerun = true;
        const auto pause = reconnect_pause(state.attempt);
        return ReconnectRetry{fmt::format("连接中断（本次 {} 帧）。{} 秒后自动重连，第 {}/{} 次 …", outcome->frames,
                                          pause.count(), state.attempt, settings.reconnect_max),
                              pause, state.attempt, {}};
    }
    // A first session that fails (wrong password, unknown host, no route) is
    // the user's to fix; only a failed reconnection is tried again.
    if (!settings.auto_reconnect || state.attempt == 0) return ReconnectStop{std::unexpected(outcome.error())};
    // The count is at least 1 here, so a failed reconnection pauses 2 s or more. It shares this
    // count with connections lost before a frame.
    ++state.attempt;
    if (state.attempt > settings.reconnect_max) {
        return ReconnectStop{
            std::unexpected(outcome.error().context(fmt::format("自动重连 {} 次仍失败", settings.reconnect_max)))};
    }
    state.rerun = true;
    const auto pause = reconnect_pause(state.attempt);
    return ReconnectRetry{fmt::format("重连失败：{}\n{} 秒后重试，第 {}/{} 次 …", outcome.error().display(),
                                      pause.count(), state.attempt, settings.reconnect_max),
                          pause, state.attempt, outcome.error().display()};
}

namespace {

// The notice goes down whichever way the loop ends.
struct NoticeDown {
    std::shared_ptr<ReconnectNotice> notice;
    ~NoticeDown() {
        // After a notice text the loop has already hidden it, so hide() has to bear a second call.
        if (notice) notice->hide();
    }
};

// The pause, cut short by the user's stop.
asio::awaitable<void> pause_unless_stopped(const ReconnectDriver& driver, std::chrono::seconds length) {
    using namespace asio::experimental::awaitable_operators;
    auto pausing = driver.wait(length);
    if (!driver.user_stop) {
        co_await std::move(pausing);
        co_return;
    }
    auto stopping = driver.user_stop->wait();
    // Whichever wait finishes first cancels the other. The result doesn't say which one it was, so
    // the caller asks user_stop again.
    auto racing = race_on_strand(std::move(pausing) || std::move(stopping));
    (void)co_await std::move(racing);
}

}  // namespace

asio::awaitable<Result<void>> reconnect_loop(ReconnectSettings settings, ReconnectDriver driver) {
    ReconnectState state;
    const NoticeDown notice_down{driver.notice};
    const auto user_stopped = [&driver] { return driver.user_stop && driver.user_stop->requested(); };
    while (true) {
        auto session = driver.run_session(state.rerun);
        Result<SessionEnd> outcome = co_await std::move(session);
        // What the user stopped ends as the user's close does.
        if (user_stopped()) co_return Result<void>{};
        // The session's error is kept, while a normal end of whatever kind becomes plain success.
        if (driver.stopped && driver.stopped()) {
            if (!outcome) co_return std::unexpected(outcome.error());
            co_return Result<void>{};
        }
        ReconnectStep step = next_reconnect_step(state, settings, outcome, driver.print);
        if (auto* stop = std::get_if<ReconnectStop>(&step)) {
            if (!stop->notice.empty()) {
                driver.print(stop->notice);
                // Hidden before tell, which may wait for the user; the destructor would come only
                // after that.
                if (driver.notice) driver.notice->hide();
                if (driver.tell) {
                    auto telling = driver.tell(stop->notice);
                    co_await std::move(telling);
                }
            }
            co_return std::move(stop->result);
        }
        const auto& retry = std::get<ReconnectRetry>(step);
        driver.print(retry.line);
        ReconnectStatus status{retry.attempt, settings.reconnect_max,
                               std::chrono::steady_clock::now() + retry.pause, retry.failure};
        if (driver.notice) driver.notice->show(status);
        auto pause = pause_unless_stopped(driver, retry.pause);
        co_await std::move(pause);
        if (user_stopped()) co_return Result<void>{};
        // The pause is over, so the notice gets the present as its next try before the session
        // starts.
        status.next_try = std::chrono::steady_clock::now();
        if (driver.notice) driver.notice->show(status);
    }
}

}  // namespace qv::viewer
