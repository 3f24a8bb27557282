#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/race.hpp"
#include "qv/testing/run_task.hpp"

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<int> at_once(int value) { co_return value; }

asio::awaitable<int> after(std::chrono::milliseconds length, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    co_return value;
}

asio::awaitable<int> failing() {
    auto waiting = after(1ms, 0);
    co_await std::move(waiting);
    throw std::runtime_error("branch failed");
}

// An operation that hands its end to the executor at once, so that another
// thread may run it, and only then finishes its start: like any operation
// whose initiation does a little work after queueing its completion, only
// slow enough to show what happens while a race is still launching it.
template <class Token>
auto ends_while_starting(asio::any_io_executor executor, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [executor](auto handler) {
            asio::post(executor, std::move(handler));
            std::this_thread::sleep_for(200us);
        },
        token);
}

asio::awaitable<int> ending_while_starting() {
    auto executor = co_await asio::this_coro::executor;
    auto ending = ends_while_starting(executor, asio::use_awaitable);
    co_await std::move(ending);
    co_return 2;
}

// At most a few callers at once: the threads stay free to run the branches'
// ends as soon as they are handed on.
class Room {
public:
    explicit Room(int places) : free_(places) {}
    void enter() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    int free_;
};

asio::awaitable<void> caller_racing_on_strand() {
    auto race = at_once(1) || ending_while_starting();
    auto racing = qv::race_on_strand(std::move(race));
    (void)co_await std::move(racing);
}

// Callers on a four-thread io_context, each spawned with a cancellation slot
// that is freed the moment the caller ends (as a session's slot is when the
// session ends). Both branches of each race end while the race is still
// launching; a race that hooks into its caller's slot after the caller has
// moved on writes into freed memory, which AddressSanitizer reports.
TEST(RaceOnStrand, CallersOnAThreadPoolMayFreeTheirSlotAsSoonAsTheRaceEnds) {
    constexpr int callers = 2000;
    constexpr int threads = 4;
    asio::io_context io(threads);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
    Room room(threads);
    std::atomic<int> ended{0};
    std::atomic<int> failed{0};
    for (int i = 0; i < callers; ++i) {
        room.enter();
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto slot = signal->slot();
        asio::co_spawn(io, caller_racing_on_strand(),
                       asio::bind_cancellation_slot(slot, [signal = std::move(signal), &room, &ended,
                                                           &failed](std::exception_ptr error) mutable {
                           if (error) failed.fetch_add(1);
                           ended.fetch_add(1);
                           signal.reset();
                           room.leave();
                       }));
    }
    work.reset();
    for (auto& runner : runners) runner.join();
    EXPECT_EQ(ended.load(), callers);
    EXPECT_EQ(failed.load(), 0);
}

TEST(RaceOnStrand, GivesTheRaceOutcomeAndItsExceptions) {
    const auto outcome = qv::testing::run_task([]() -> asio::awaitable<int> {
        auto race = after(1ms, 7) || after(10s, 8);
        auto racing = qv::race_on_strand(std::move(race));
        auto first = co_await std::move(racing);
        co_return first.index() == 0 ? std::get<0>(first) : -1;
    }());
    EXPECT_EQ(outcome, 7);

    const auto both = qv::testing::run_task([]() -> asio::awaitable<int> {
        auto race = after(2ms, 3) && after(1ms, 4);
        auto racing = qv::race_on_strand(std::move(race));
        auto [a, b] = co_await std::move(racing);
        co_return a * 10 + b;
    }());
    EXPECT_EQ(both, 34);

    const auto caught = qv::testing::run_task([]() -> asio::awaitable<bool> {
        auto race = failing() && after(10s, 1);
        auto racing = qv::race_on_strand(std::move(race));
        try {
            (void)co_await std::move(racing);
        } catch (const std::exception&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

// A caller that is cancelled (a session task being aborted) cancels the race
// it awaits instead of waiting for the race to end on its own.
TEST(RaceOnStrand, CancellingTheCallerCancelsTheRace) {
    asio::io_context io;
    asio::cancellation_signal signal;
    std::atomic<bool> ended{false};
    std::exception_ptr error;
    auto caller = []() -> asio::awaitable<void> {
        auto race = after(30s, 1) || after(30s, 2);
        auto racing = qv::race_on_strand(std::move(race));
        (void)co_await std::move(racing);
    };
    asio::co_spawn(io, caller(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       error = e;
                       ended = true;
                   }));
    asio::steady_timer later(io, 10ms);
    later.async_wait([&signal](asio::error_code) { signal.emit(asio::cancellation_type::terminal); });
    io.run_for(5s);
    ASSERT_TRUE(ended.load());
    EXPECT_TRUE(error);
}

}  // namespace
