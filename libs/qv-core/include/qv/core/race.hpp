#pragma once
// Races of awaitables (asio's `a || b`, `a && b`, parallel groups) run on a
// strand of their own.
//
// A race launches its branches first and only then hooks its own handler into
// the caller's cancellation slot. On a multi-threaded executor (the programs'
// runtime is a thread pool) the branches can finish on other threads before
// that hook: the caller resumes, moves on and frees or re-arms its slot while
// the launch still writes into it (a use after free, or a handler lost from
// the slot). On a strand nothing of the race runs until its launch is done,
// and co_spawn hooks into the caller's slot before it starts anything.
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv {

namespace detail {

// co_spawn needs a default-constructible value (it makes one to pass on an
// exception); a race's outcome often is not one.
template <class T, class Executor>
asio::awaitable<std::optional<T>, Executor> race_outcome(asio::awaitable<T, Executor> race) {
    auto value = co_await std::move(race);
    co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// Runs `race` on a fresh strand of the caller's executor and returns its
// outcome (an exception from a branch comes out of the co_await as before).
// Pass the race itself (`a || b` of awaitables kept in named variables);
// await the result through a named variable.
template <class T, class Executor>
asio::awaitable<T, Executor> race_on_strand(asio::awaitable<T, Executor> race) {
    auto executor = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        auto racing = asio::co_spawn(asio::make_strand(executor), std::move(race), asio::use_awaitable_t<Executor>{});
        co_await std::move(racing);
    } else {
        auto racing = asio::co_spawn(asio::make_strand(executor), detail::race_outcome(std::move(race)),
                                     asio::use_awaitable_t<Executor>{});
        auto outcome = co_await std::move(racing);
        co_return std::move(*outcome);
    }
}

}  // namespace qv
