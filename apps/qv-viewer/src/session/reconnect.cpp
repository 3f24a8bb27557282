#include "session/reconnect.hpp"

#include <fmt/format.h>

namespace qv::viewer {

std::chrono::seconds reconnect_pause(std::uint32_t attempt) {
    if (attempt <= 1) return std::chrono::seconds(1);
    if (attempt == 2) return std::chrono::seconds(2);
    if (attempt == 3) return std::chrono::seconds(4);
    return std::chrono::seconds(8);
}

ReconnectStep next_reconnect_step(ReconnectState& state, const ReconnectSettings& settings,
                                  const Result<SessionEnd>& outcome,
                                  const std::function<void(std::string_view)>& note) {
    if (outcome) {
        if (outcome->kind != SessionEndKind::ConnectionEnded || !settings.auto_reconnect) return ReconnectStop{{}};
        // A session that showed frames worked: only consecutive fruitless tries count.
        state.attempt = outcome->frames > 0 ? 1 : state.attempt + 1;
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
                              pause};
    }
    // A first session that fails (wrong password, unknown host, no route) is
    // the user's to fix; only a failed reconnection is tried again.
    if (!settings.auto_reconnect || state.attempt == 0) return ReconnectStop{std::unexpected(outcome.error())};
    ++state.attempt;
    if (state.attempt > settings.reconnect_max) {
        return ReconnectStop{
            std::unexpected(outcome.error().context(fmt::format("自动重连 {} 次仍失败", settings.reconnect_max)))};
    }
    state.rerun = true;
    const auto pause = reconnect_pause(state.attempt);
    return ReconnectRetry{fmt::format("重连失败：{}\n{} 秒后重试，第 {}/{} 次 …", outcome.error().display(),
                                      pause.count(), state.attempt, settings.reconnect_max),
                          pause};
}

asio::awaitable<Result<void>> reconnect_loop(ReconnectSettings settings, ReconnectDriver driver) {
    ReconnectState state;
    while (true) {
        auto session = driver.run_session(state.rerun);
        Result<SessionEnd> outcome = co_await std::move(session);
        if (driver.stopped && driver.stopped()) {
            if (!outcome) co_return std::unexpected(outcome.error());
            co_return Result<void>{};
        }
        ReconnectStep step = next_reconnect_step(state, settings, outcome, driver.print);
        if (auto* stop = std::get_if<ReconnectStop>(&step)) co_return std::move(stop->result);
        const auto& retry = std::get<ReconnectRetry>(step);
        driver.print(retry.line);
        auto pause = driver.wait(retry.pause);
        co_await std::move(pause);
    }
}

}  // namespace qv::viewer
