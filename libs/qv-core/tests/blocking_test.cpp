#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "qv/core/blocking.hpp"
#include "qv/testing/run_task.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, TheWorkRunsOnTheBlockingThreadAndTheCallerResumesOnItsOwn) {
    asio::thread_pool blocking(1);
    struct Seen {
        std::thread::id work;
        std::thread::id resumed;
        int value = 0;
    };
    const Seen seen = qv::testing::run_task([&blocking]() -> asio::awaitable<Seen> {
        Seen seen;
        seen.value = co_await qv::run_blocking(blocking.get_executor(), [&seen] {
            seen.work = std::this_thread::get_id();
            return 7;
        });
        seen.resumed = std::this_thread::get_id();
        co_return seen;
    }());
    EXPECT_EQ(seen.value, 7);
    EXPECT_NE(seen.work, std::this_thread::get_id());
    EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

TEST(RunBlocking, AnExceptionOfTheWorkRisesFromTheAwait) {
    asio::thread_pool blocking(1);
    const std::string caught = qv::testing::run_task([&blocking]() -> asio::awaitable<std::string> {
        try {
            (void)co_await qv::run_blocking(blocking.get_executor(), []() -> int { throw std::runtime_error("gone"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "nothing";
    }());
    EXPECT_EQ(caught, "gone");
}

// The caller is cancelled while the work polls its stop token: the work is
// asked to stop, and the caller resumes with what the work returned once it did.
TEST(RunBlocking, CancellingTheCallerAsksTheWorkToStopAndWaitsForIt) {
    asio::thread_pool blocking(1);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::atomic<bool> work_started{false};
    std::atomic<bool> work_returned{false};
    std::stop_source stop;
    auto caller = [&]() -> asio::awaitable<bool> {
        auto running = qv::run_blocking(
            blocking.get_executor(),
            [&work_started, &work_returned, token = stop.get_token()] {
                work_started = true;
                const auto give_up = std::chrono::steady_clock::now() + 10s;
                while (!token.stop_requested() && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(1ms);
                work_returned = true;
                return token.stop_requested();
            },
            stop);
        const bool stopped = co_await std::move(running);
        EXPECT_TRUE(work_returned.load());
        co_return stopped;
    };
    auto ended = asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::steady_timer started(io);
    std::function<void()> wait_for_start = [&] {
        if (work_started) {
            cancel.emit(asio::cancellation_type::terminal);
            return;
        }
        started.expires_after(1ms);
        started.async_wait([&](const asio::error_code&) { wait_for_start(); });
    };
    wait_for_start();
    io.run();
    EXPECT_TRUE(ended.get());
}

}  // namespace
