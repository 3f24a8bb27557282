#include "base/blocking_pool.hpp"

#include <utility>

#include <asio/thread_pool.hpp>

#include "qv/core/blocking.hpp"

namespace qv::host {
namespace {

constexpr std::size_t blocking_threads = 2;

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(blocking_threads);
    return pool;
}

}  // namespace

asio::awaitable<void> run_on_blocking_pool(std::function<void()> call) {
    auto running = run_blocking(blocking_pool().get_executor(), std::move(call));
    co_await std::move(running);
}

}  // namespace qv::host
