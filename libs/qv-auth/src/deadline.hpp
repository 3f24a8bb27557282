#pragma once
// Runs an operation against a time limit; the loser is cancelled.
#include <chrono>
#include <optional>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::auth::detail {

// The race behind within(); it must run on a strand.
template <class T>
asio::awaitable<std::optional<T>> race_limit(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto racing = std::move(operation) || timer.async_wait(asio::use_awaitable);
    auto outcome = co_await std::move(racing);
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

// The operation's value, or nothing when `limit` passed first. The race runs
// on a strand: on a thread pool it can finish on another thread before its
// launch has hooked into the caller's cancellation slot, and the caller may
// move on and free that slot while the launch still writes into it.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto racing =
        asio::co_spawn(asio::make_strand(executor), race_limit(std::move(operation), limit), asio::use_awaitable);
    co_return co_await std::move(racing);
}

}  // namespace qv::auth::detail
