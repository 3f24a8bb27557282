#include "session/reconnect.hpp"

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

SessionEnd connection_lost(std::uint64_t frames) { return SessionEnd{SessionEndKind::ConnectionEnded, frames}; }
Result<SessionEnd> connect_failed(std::string why) { return std::unexpected(Error("连接失败", why)); }

// What the loop shows the user: every status in turn ("" for hidden).
struct NoticeRecorder : ReconnectNotice {
    std::vector<std::string> shown;
    void show(const ReconnectStatus& status) override {
        // Only whether the attempt waits or is under way: the seconds depend on the clock.
        shown.push_back(fmt::format("{}/{} {}{}", status.attempt, status.reconnect_max,
                                    status.next_try > std::chrono::steady_clock::now() ? "waits" : "tries",
                                    status.last_failure.empty() ? "" : " after " + status.last_failure));
    }
    void hide() override { shown.emplace_back(); }
};

// Sessions that end as scripted, a clock that only records the pauses, and
// the printed lines.
struct Script {
    std::deque<Result<SessionEnd>> outcomes;
    std::vector<bool> reruns;
    std::vector<std::chrono::seconds> pauses;
    std::vector<std::string> lines;
    std::shared_ptr<NoticeRecorder> notice = std::make_shared<NoticeRecorder>();
    std::vector<std::string> told;
    std::shared_ptr<UserStop> user_stop = std::make_shared<UserStop>();
    // The pause with this number (1-based) asks for the stop and would
    // then last an hour.
    std::size_t stop_in_pause = 0;

    Result<void> run(ReconnectSettings settings) {
        ReconnectDriver driver{[this](bool rerun) -> asio::awaitable<Result<SessionEnd>> {
                                   reruns.push_back(rerun);
                                   EXPECT_FALSE(outcomes.empty()) << "the loop ran more sessions than scripted";
                                   if (outcomes.empty()) co_return SessionEnd{};
                                   Result<SessionEnd> next = outcomes.front();
                                   outcomes.pop_front();
                                   co_return next;
                               },
                               [this](std::chrono::seconds pause) -> asio::awaitable<void> {
                                   pauses.push_back(pause);
                                   if (pauses.size() != stop_in_pause) co_return;
                                   // The user stops while the loop waits: the
                                   // wait itself would last an hour.
                                   user_stop->request();
                                   asio::steady_timer hour(co_await asio::this_coro::executor, 1h);
                                   co_await hour.async_wait(asio::use_awaitable);
                               },
                               [this](std::string_view line) { lines.emplace_back(line); },
                               {},
                               user_stop,
                               notice,
                               [this](std::string text) -> asio::awaitable<void> {
                                   // The box may wait for the user: the notice is down by then.
                                   const bool down = notice->shown.empty() || notice->shown.back().empty();
                                   told.push_back(std::move(text) + (down ? "" : " (notice up)"));
                                   co_return;
                               }};
        asio::io_context io;
        std::optional<Result<void>> result;
        asio::co_spawn(io, reconnect_loop(settings, std::move(driver)),
                       [&](std::exception_ptr failure, Result<void> value) {
                           ASSERT_FALSE(failure);
                           result = std::move(value);
                       });
        // A loop that waits on a pause the user's stop did not end.
        io.run_for(std::chrono::seconds(30));
        EXPECT_TRUE(outcomes.empty()) << "scripted sessions left over";
        if (!result) return fail("the loop did not end within 30 s");
        return std::move(*result);
    }
};

// The user sees each attempt coming and going on, and the notice goes once
// the loop ends.
TEST(ReconnectLoop, TheNoticeFollowsTheAttempts) {
    Script script{{connection_lost(7), connect_failed("被控端正忙"), SessionEnd{}}};
    EXPECT_TRUE(script.run({}));
    EXPECT_EQ(script.notice->shown, (std::vector<std::string>{"1/20 waits", "1/20 tries",
                                                               "2/20 waits after 连接失败: 被控端正忙",
                                                               "2/20 tries after 连接失败: 被控端正忙", ""}));
}

// The host ended the session itself: no reconnection, the user is told
// why, and the run ends as a normal end.
TEST(ReconnectLoop, TheHostsGoodbyeEndsTheRunAndIsTold) {
    for (const bool auto_reconnect : {true, false}) {
        SCOPED_TRACE(auto_reconnect ? "after a reconnection" : "without automatic reconnection");
        Script script;
        if (auto_reconnect) script.outcomes.push_back(connection_lost(3));
        script.outcomes.push_back(SessionEnd{SessionEndKind::HostEnded, 40, "bye"});
        EXPECT_TRUE(script.run({.auto_reconnect = auto_reconnect, .reconnect_max = 20}));
        EXPECT_EQ(script.pauses.size(), auto_reconnect ? 1u : 0u);
        const std::string said = host_ended_text("bye");
        EXPECT_EQ(script.lines.back(), said);
        EXPECT_EQ(script.told, std::vector<std::string>{said});
    }
}

// The user's stop ends the pause at once and the run with success: no
// further session starts.
TEST(ReconnectLoop, TheUsersStopEndsThePauseAndTheRun) {
    Script script{{connection_lost(12), connect_failed("a")}};
    script.stop_in_pause = 2;
    EXPECT_TRUE(script.run({}));
    EXPECT_EQ(script.reruns.size(), 2u);
    EXPECT_EQ(script.notice->shown.back(), "");
}

TEST(ReconnectLoop, WindowClosedOrTimeLimitEndsAtOnce) {
    for (auto kind : {SessionEndKind::WindowClosed, SessionEndKind::TimeLimit}) {
        Script script{{SessionEnd{kind, 9}}};
        EXPECT_TRUE(script.run({}));
        EXPECT_TRUE(script.pauses.empty());
    }
}

TEST(ReconnectLoop, LostConnectionWithoutAutoReconnectIsSuccess) {
    Script script{{connection_lost(0)}};
    EXPECT_TRUE(script.run({.auto_reconnect = false}));
    EXPECT_TRUE(script.lines.empty());
}

TEST(ReconnectLoop, FirstFailureIsNeverRetried) {
    Script script{{connect_failed("密码错误")}};
    auto result = script.run({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "连接失败: 密码错误");
    EXPECT_TRUE(script.pauses.empty());
}

TEST(ReconnectLoop, PausesGrowAndRestartAfterFrames) {
    Script script{{connection_lost(120), connect_failed("a"), connect_failed("b"), connect_failed("c"),
                   connection_lost(5), connection_lost(0), SessionEnd{}}};
    EXPECT_TRUE(script.run({}));
    EXPECT_EQ(script.pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 1s, 2s}));
    EXPECT_EQ(script.reruns, (std::vector<bool>{false, true, true, true, true, true, true}));
    ASSERT_EQ(script.lines.size(), 6u);
    EXPECT_EQ(script.lines[0], "连接中断（本次 120 帧）。1 秒后自动重连，第 1/20 次 …");
    EXPECT_EQ(script.lines[1], "重连失败：连接失败: a\n2 秒后重试，第 2/20 次 …");
    EXPECT_EQ(script.lines[3], "重连失败：连接失败: c\n8 秒后重试，第 4/20 次 …");
    EXPECT_EQ(script.lines[4], "连接中断（本次 5 帧）。1 秒后自动重连，第 1/20 次 …");
    // A reconnection that ends without a frame counts as one more attempt.
    EXPECT_EQ(script.lines[5], "连接中断（本次 0 帧）。2 秒后自动重连，第 2/20 次 …");
}

TEST(ReconnectLoop, LimitZeroGivesUpOnTheFirstLoss) {
    Script script{{connection_lost(3)}};
    auto result = script.run({.reconnect_max = 0});
    ASSERT_FALSE(result);
    EXPECT_EQ(script.lines, std::vector<std::string>{"重连次数用尽（0 次），放弃"});
    EXPECT_EQ(result.error().display(),
              "连接反复中断，已自动重连 0 次仍未恢复。检查被控端是否还在运行、连接码是否换过。");
}

TEST(ReconnectLoop, TwentyFirstFailedReconnectionEndsWithTheLastFailure) {
    Script script;
    script.outcomes.push_back(connection_lost(1));
    for (int i = 1; i <= 20; ++i) script.outcomes.push_back(connect_failed("尝试 " + std::to_string(i)));
    auto result = script.run({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "自动重连 20 次仍失败: 连接失败: 尝试 20");
    EXPECT_EQ(script.pauses.size(), 20u);
    EXPECT_EQ(script.pauses.back(), 8s);
}

TEST(ReconnectLoop, FruitlessLossesUseUpTheAttempts) {
    Script script{{connection_lost(1), connection_lost(0), connection_lost(0)}};
    auto result = script.run({.reconnect_max = 2});
    ASSERT_FALSE(result);
    EXPECT_EQ(script.lines.back(), "重连次数用尽（2 次），放弃");
    EXPECT_EQ(script.pauses, (std::vector<std::chrono::seconds>{1s, 2s}));
}

}  // namespace
}  // namespace qv::viewer
