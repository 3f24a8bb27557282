#pragma once
// A loopback TCP connection for the bridge tests, with the far end driven
// by the test, and a time-limited check that the far end sees the stream end.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/net/quic_connection.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::net::testing {

struct TcpPair {
    asio::ip::tcp::socket ours;
    asio::ip::tcp::socket theirs;
};

inline TcpPair loopback_tcp_pair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket theirs(io);
    acceptor.accept(theirs);
    theirs.set_option(asio::ip::tcp::no_delay(true));
    return {std::move(ours), std::move(theirs)};
}

// What the far end reads next: the end of the stream (true), or data, an
// error or nothing within the limit (false).
inline asio::awaitable<bool> stream_ends(asio::ip::tcp::socket& theirs, std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    std::uint8_t byte = 0;
    asio::error_code ec;
    asio::steady_timer timer(theirs.get_executor(), limit);
    auto reading = theirs.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(reading) || std::move(waiting));
    co_return first.index() == 0 && ec == asio::error::eof;
}

// The peer's side of a round trip: echoes one stream back whole.
inline asio::awaitable<Bytes> echo_stream(Connection connection) {
    auto stream = co_await connection.accept_bidi();
    if (!stream) co_return Bytes{};
    auto got = co_await qv::testing::read_to_end(*stream);
    auto wrote = co_await stream->write_all(got);
    auto finished = co_await stream->finish();
    (void)wrote;
    (void)finished;
    co_return got;
}

// Sends `data` on a new stream and returns what comes back.
inline asio::awaitable<Bytes> ask_stream(Connection connection, Bytes data) {
    auto stream = co_await connection.open_bidi();
    if (!stream) co_return Bytes{};
    auto wrote = co_await stream->write_all(data);
    auto finished = co_await stream->finish();
    (void)wrote;
    (void)finished;
    co_return co_await qv::testing::read_to_end(*stream);
}

// An io_context on two threads; tasks are run on it and waited for.
class BridgeIo {
public:
    BridgeIo() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~BridgeIo() {
        guard_.reset();
        for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.stop();
        for (auto& thread : threads_) thread.join();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();
        }
        return future.get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace qv::net::testing
