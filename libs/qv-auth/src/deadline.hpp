#pragma once
// Runs an operation against a time limit; the loser is cancelled.
#include <chrono>
#include <optional>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/race.hpp"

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
// on a strand of its own (see race_on_strand).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit) {
    auto racing = race_on_strand(race_limit(std::move(operation), limit));
    co_return co_await std::move(racing);
}

}  // namespace qv::auth::detail
