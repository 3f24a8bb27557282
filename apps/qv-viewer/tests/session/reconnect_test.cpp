#include "session/reconnect.hpp"

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

SessionEnd connection_lost(std::uint64_t frames) { return SessionEnd{SessionEndKind::ConnectionEnded, frames}; }
Result<SessionEnd> connect_failed(std::string why) { return std::unexpected(Error("连接失败", why)); }

// Sessions that end as scripted, a clock that only records the pauses, and
// the printed lines.
struct Script {
    std::deque<Result<SessionEnd>> outcomes;
    std::vector<bool> reruns;
    std::vector<std::chrono::seconds> pauses;
    std::vector<std::string> lines;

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
                                   co_return;
                               },
                               [this](std::string_view line) { lines.emplace_back(line); }};
        asio::io_context io;
        std::optional<Result<void>> result;
        asio::co_spawn(io, reconnect_loop(settings, std::move(driver)),
                       [&](std::exception_ptr failure, Result<void> value) {
                           ASSERT_FALSE(failure);
                           result = std::move(value);
                       });
        io.run();
        EXPECT_TRUE(outcomes.empty()) << "scripted sessions left over";
        return result.value();
    }
};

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
