/*
 * Each waiter registers a channel of its own, and a request sets the flag and wakes every
 * registered channel under the same mutex.
 */
#include "core/user_stop.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::viewer {

void UserStop::request() {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    for (const auto& waiter : waiting_) (void)waiter->try_send(asio::error_code{}, true);
}

bool UserStop::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

asio::awaitable<void> UserStop::wait() {
    // Room for one message keeps a wake-up that is sent after registration but before the receive
    // starts.
    auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(mutex_);
        // Testing the flag and registering under one lock means a request is either seen here or
        // finds the channel.
        if (requested_) co_return;
        waiting_.push_back(wakeup);
    }
    auto receiving = wakeup->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)co_await std::move(receiving);
    std::lock_guard lock(mutex_);
    std::erase(waiting_, wakeup);
}

}  // namespace qv::viewer
