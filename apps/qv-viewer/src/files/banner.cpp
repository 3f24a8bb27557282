/*
 * Steps the banner once per tick on the caller's executor; the flag is read between waits, so
 * setting it does not cut a running wait short.
 */
#include "files/banner.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "files/banner_board.hpp"

namespace qv::viewer {

asio::awaitable<void> banner_animation_task(std::shared_ptr<const std::atomic<bool>> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop->load()) {
        animate_banner();
        timer.expires_after(banner_tick);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace qv::viewer
