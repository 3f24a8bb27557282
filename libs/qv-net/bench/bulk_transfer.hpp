#pragma once
// The QUIC bench's bulk transfer, shared with the benches that compare their
// own throughput with it: `total` bytes in 256 KiB writes on one
// bidirectional stream, read until its end; MB/s (10^6 bytes per second).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "qv/net/quic_connection.hpp"

namespace qv::net::bench {

inline asio::awaitable<double> bulk_mbps(Connection sender, Connection receiver, std::size_t total) {
    using namespace asio::experimental::awaitable_operators;
    auto send_side = [](Connection connection, std::size_t bytes) -> asio::awaitable<void> {
        auto stream = co_await connection.open_bidi();
        std::vector<std::uint8_t> block(256 * 1024, 0x42);
        for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
            auto wrote = co_await stream->write_all(block);
            if (!wrote) co_return;
        }
        auto finished = co_await stream->finish();
        (void)finished;
    };
    auto receive_side = [](Connection connection) -> asio::awaitable<std::size_t> {
        auto stream = co_await connection.accept_bidi();
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::size_t got = 0;
        for (;;) {
            auto n = co_await stream->read_some(std::span<std::uint8_t>(buffer));
            if (!n || *n == 0) break;
            got += *n;
        }
        co_return got;
    };
    const auto start = std::chrono::steady_clock::now();
    auto sending = send_side(sender, total);
    auto receiving = receive_side(receiver);
    auto both = std::move(sending) && std::move(receiving);
    const std::size_t received = co_await std::move(both);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return static_cast<double>(received) / seconds / 1e6;
}

}  // namespace qv::net::bench
