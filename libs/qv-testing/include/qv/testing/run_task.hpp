#pragma once
// Drives coroutines to completion in tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/core/bytes.hpp"

namespace qv::testing {

// How long a task may run: a task still running then waits for something
// that will not come, and the test fails saying so (an exception, which the
// test reports), before the program's watchdog would end the whole program.
inline constexpr std::chrono::seconds task_limit{90};

// Runs `io` until it has no work left, for at most `limit`; throws, naming
// `what`, when the futures are not ready by then, or when they are but work
// the tasks left (an operation, a timer) still waits: running the context to
// its end would have waited for that for ever, and a test must not pass by
// leaving it behind.
template <class... Futures>
void run_until_ready(asio::io_context& io, const char* what, std::chrono::milliseconds limit,
                     const Futures&... futures) {
    io.run_for(limit);
    // Stopped only when it ran out of work, not when the time ran out.
    const bool out_of_work = io.stopped();
    // The result comes through use_future's own executor, another thread: a
    // moment after the context ran out of work.
    const bool ready = ((futures.wait_for(std::chrono::seconds{5}) == std::future_status::ready) && ...);
    const std::string after = " after " + std::to_string(limit.count()) + " ms";
    if (!ready) throw std::runtime_error(std::string(what) + ": the task had not ended" + after);
    if (!out_of_work) {
        throw std::runtime_error(std::string(what) + ": the task ended, but work it left behind was still waiting" +
                                 after);
    }
}

template <class T>
T run_task(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    run_until_ready(io, "run_task", task_limit, future);
    return future.get();
}

// Runs two tasks side by side on one context, as the two ends of a connection.
template <class A, class B>
std::pair<A, B> run_pair(asio::awaitable<A> first, asio::awaitable<B> second) {
    asio::io_context io;
    auto a = asio::co_spawn(io, std::move(first), asio::use_future);
    auto b = asio::co_spawn(io, std::move(second), asio::use_future);
    run_until_ready(io, "run_pair", task_limit, a, b);
    return {a.get(), b.get()};
}

// Everything the peer sends until it finishes (or the stream fails), read
// `chunk` bytes at a time so tests can vary how reads split the data.
inline asio::awaitable<Bytes> read_to_end(ByteStream& stream, std::size_t chunk = 4096) {
    Bytes all;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        auto n = co_await stream.read_some(std::span<std::uint8_t>(buffer));
        if (!n || *n == 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return all;
}

// The next `count` bytes the peer sends, or fewer when the stream ends or
// fails first.
inline asio::awaitable<Bytes> read_exactly(ByteStream& stream, std::size_t count) {
    Bytes got(count);
    std::size_t have = 0;
    while (have < count) {
        auto reading = stream.read_some(std::span(got).subspan(have));
        auto n = co_await std::move(reading);
        if (!n || *n == 0) break;
        have += *n;
    }
    got.resize(have);
    co_return got;
}

}  // namespace qv::testing
