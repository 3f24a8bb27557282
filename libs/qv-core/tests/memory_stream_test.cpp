#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "qv/core/bytes.hpp"
#include "qv/core/memory_stream.hpp"

namespace {

using qv::Bytes;

// Runs `task` to completion on a fresh io_context and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    return future.get();
}

asio::awaitable<std::vector<std::size_t>> read_sizes(qv::ByteStream& stream, Bytes& into) {
    std::vector<std::size_t> sizes;
    std::uint8_t buffer[64];
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        EXPECT_TRUE(n) << n.error().display();
        if (!n || *n == 0) break;
        sizes.push_back(*n);
        into.insert(into.end(), buffer, buffer + *n);
    }
    co_return sizes;
}

TEST(MemoryStream, ReadsKeepWriteBoundariesAndEndWithZeroAfterFinish) {
    asio::io_context io;
    auto pipe = qv::memory_pipe();
    Bytes got;
    auto sizes = run(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
        EXPECT_TRUE(co_await pipe.first->write_all(qv::as_bytes("abc")));
        EXPECT_TRUE(co_await pipe.first->write_all(qv::as_bytes("defgh")));
        EXPECT_TRUE(co_await pipe.first->finish());
        co_return co_await read_sizes(*pipe.second, got);
    }());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 5}));
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcdefgh");
}

TEST(MemoryStream, ChunkLimitCutsEveryReadIncludingSingleBytes) {
    for (std::size_t limit : {1u, 2u, 7u}) {
        asio::io_context io;
        auto pipe = qv::memory_pipe({.max_read_chunk = limit});
        Bytes sent(40);
        std::iota(sent.begin(), sent.end(), 0);
        Bytes got;
        auto sizes = run(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
            EXPECT_TRUE(co_await pipe.second->write_all(sent));
            EXPECT_TRUE(co_await pipe.second->finish());
            co_return co_await read_sizes(*pipe.first, got);
        }());
        EXPECT_EQ(got, sent);
        for (auto size : sizes) EXPECT_LE(size, limit);
    }
}

TEST(MemoryStream, ReaderWaitsForLaterData) {
    asio::io_context io;
    auto pipe = qv::memory_pipe();
    Bytes got;
    bool reader_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await read_sizes(*pipe.second, got);
            reader_done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
            EXPECT_FALSE(reader_done);
            co_await pipe.first->write_all(qv::as_bytes("late"));
            co_await timer.async_wait(asio::use_awaitable);
            co_await pipe.first->finish();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(reader_done);
    EXPECT_EQ(std::string(got.begin(), got.end()), "late");
}

TEST(MemoryStream, EndsOnDifferentThreadsPassEveryByteInOrder) {
    auto pipe = qv::memory_pipe({.max_read_chunk = 3});
    Bytes sent;
    for (int i = 0; i < 20000; ++i) sent.push_back(static_cast<std::uint8_t>(i * 7));
    std::thread writer([&] {
        asio::io_context io;
        run(io, [&]() -> asio::awaitable<int> {
            for (std::size_t at = 0; at < sent.size(); at += 13) {
                auto piece = std::span(sent).subspan(at, std::min<std::size_t>(13, sent.size() - at));
                EXPECT_TRUE(co_await pipe.first->write_all(piece));
            }
            EXPECT_TRUE(co_await pipe.first->finish());
            co_return 0;
        }());
    });
    asio::io_context io;
    Bytes got;
    run(io, read_sizes(*pipe.second, got));
    writer.join();
    EXPECT_EQ(got, sent);
}

TEST(MemoryStream, ClosingAnEndWithoutFinishingFailsThePeer) {
    asio::io_context io;
    auto pipe = qv::memory_pipe();
    run(io, [&]() -> asio::awaitable<int> {
        EXPECT_TRUE(co_await pipe.first->write_all(qv::as_bytes("x")));
        pipe.first.reset();
        std::uint8_t buffer[8];
        auto first = co_await pipe.second->read_some(buffer);
        EXPECT_EQ(first.value_or(0), 1u);
        auto second = co_await pipe.second->read_some(buffer);
        EXPECT_FALSE(second);
        EXPECT_FALSE(co_await pipe.second->write_all(qv::as_bytes("y")));
        co_return 0;
    }());
}

TEST(MemoryStream, WriteAfterFinishFails) {
    asio::io_context io;
    auto pipe = qv::memory_pipe();
    run(io, [&]() -> asio::awaitable<int> {
        EXPECT_TRUE(co_await pipe.first->finish());
        EXPECT_FALSE(co_await pipe.first->write_all(qv::as_bytes("late")));
        co_return 0;
    }());
}

TEST(MemoryStream, CancelledReadConsumesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto pipe = qv::memory_pipe();
    run(io, [&]() -> asio::awaitable<int> {
        std::uint8_t buffer[8];
        asio::steady_timer timer(io, std::chrono::milliseconds(10));
        auto raced = co_await (pipe.second->read_some(buffer) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_TRUE(co_await pipe.first->write_all(qv::as_bytes("ok")));
        auto n = co_await pipe.second->read_some(buffer);
        EXPECT_EQ(n.value_or(0), 2u);
        co_return 0;
    }());
}

}  // namespace
