#pragma once
// A wait inside a coroutine that holds no thread while it waits.
#include <chrono>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv {

// Resumes on the caller's executor after `length`; cancelled like any other
// wait, by an exception from the co_await.
inline asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
}

}  // namespace qv
