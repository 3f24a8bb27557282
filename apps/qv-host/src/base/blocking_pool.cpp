#include "base/blocking_pool.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::host {
namespace {

constexpr std::size_t blocking_threads = 2;

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(blocking_threads);
    return pool;
}

}  // namespace

asio::awaitable<void> run_on_blocking_pool(std::function<void()> call) {
    auto task = [call = std::move(call)]() -> asio::awaitable<void> {
        call();
        co_return;
    };
    auto spawned = asio::co_spawn(blocking_pool().get_executor(), std::move(task), asio::use_awaitable);
    co_await std::move(spawned);
}

}  // namespace qv::host
