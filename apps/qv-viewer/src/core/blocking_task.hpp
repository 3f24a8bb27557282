#pragma once
// Window operations block their thread until the user answers, so the
// session runs them on the runtime's blocking pool and awaits them there.
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::viewer {

// Runs `work` on a thread of `blocking` and resumes the caller with its
// result; an exception thrown by `work` rises from the co_await.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::any_io_executor blocking, F work) {
    using R = std::invoke_result_t<F>;
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
    auto spawned = asio::co_spawn(blocking, std::move(task), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

}  // namespace qv::viewer
