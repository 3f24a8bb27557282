#pragma once
// Work that blocks its thread (the clipboard, retried while another program
// holds it; a window waiting for the user; a socket polled until a deadline)
// runs on an executor of its own and is awaited from the runtime.
#include <exception>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qv {

// Runs `work` on `blocking` and resumes the caller on its own executor with
// the result once `work` has returned; an exception thrown by `work` rises
// from the co_await. Cancelling the caller requests `stop`, which the work
// may poll to end early; the caller still resumes only after the work has
// returned, so nothing the work refers to is gone under it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor blocking, F work,
                                                       std::stop_source stop = std::stop_source(std::nostopstate)) {
    using R = std::invoke_result_t<F&>;
    // What travels back: the result, or nothing for work without one.
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [blocking = std::move(blocking), stop = std::move(stop),
                     work = std::move(work)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected() && stop.stop_possible()) {
            slot.assign([stop](asio::cancellation_type) mutable { stop.request_stop(); });
        }
        auto resume_on = asio::get_associated_executor(handler);
        asio::post(blocking, [handler = std::move(handler), work = std::move(work), resume_on, slot]() mutable {
            std::exception_ptr failure;
            std::optional<Stored> result;
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    result.emplace();
                } else {
                    result.emplace(work());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            asio::post(resume_on, [handler = std::move(handler), failure, result = std::move(result), slot]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(failure, std::move(result));
            });
        });
    };
    auto running = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
        std::move(initiate), asio::use_awaitable);
    std::optional<Stored> result = co_await std::move(running);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace qv
