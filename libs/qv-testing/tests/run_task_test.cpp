// The limit under which tests drive their coroutines: a task that never ends,
// and one that ends leaving work that never ends, fail in words instead of
// waiting for ever or passing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "qv/testing/run_task.hpp"

namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

// Ends at once, leaving a timer of an hour behind it.
asio::awaitable<int> ends_leaving_a_timer() {
    asio::co_spawn(co_await asio::this_coro::executor, sleep_for(std::chrono::hours{1}), asio::detached);
    co_return 7;
}

asio::awaitable<int> ends_after(std::chrono::milliseconds time) {
    co_await sleep_for(time);
    co_return 7;
}

// What run_until_ready made of `task` within 300 ms: "" when it let it pass.
std::string outcome_of(asio::awaitable<int> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    try {
        qv::testing::run_until_ready(io, "the case", 300ms, result);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return result.get() == 7 ? "" : "a wrong result";
}

TEST(RunUntilReady, FailsATaskThatDoesNotEndAndOneThatLeavesWorkBehind) {
    const struct {
        const char* name;
        asio::awaitable<int> (*task)();
        std::string wanted;
    } cases[] = {
        {"ends in time", [] { return ends_after(20ms); }, ""},
        {"never ends", [] { return ends_after(std::chrono::hours{1}); },
         "the case: the task had not ended after 300 ms"},
        {"ends, a timer left", ends_leaving_a_timer,
         "the case: the task ended, but work it left behind was still waiting after 300 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_of(c.task()), c.wanted) << c.name;
}

TEST(RunTask, GivesTheTasksResult) { EXPECT_EQ(qv::testing::run_task(ends_after(1ms)), 7); }

}  // namespace
