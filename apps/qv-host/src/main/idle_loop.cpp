/*
 * Polls for the end of an idle host: the coroutine sleeps on a timer between checks, so its thread
 * stays free, and an exit request is noticed up to about one flag_tick late.
 */
#include "idle_loop.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::host {

bool should_end(const HostContext& context, const HostFlags& flags, std::chrono::steady_clock::time_point now) {
    return flags.exit_was_requested() || context.deadline_reached(now);
}

asio::awaitable<Result<void>> idle_until_exit(const HostContext& context, const HostFlags& flags,
                                              std::function<void()> end_program) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    // Checked before the first wait, so an end that is already due goes straight to end_program.
    while (!should_end(context, flags, std::chrono::steady_clock::now())) {
        tick.expires_after(flag_tick);
        auto waiting = tick.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    }
    end_program();
    co_return Result<void>{};
}

}  // namespace qv::host
