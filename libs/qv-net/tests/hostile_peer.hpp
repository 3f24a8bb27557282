#pragma once
// What a hostile peer can send that this library never sends: stream data
// as one-byte STREAM frames and floods of tiny datagrams, packed as many to
// a packet as fit, so that the receiver is handed each on its own. Written
// with ngtcp2 directly on an established connection of ours, on its strand.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/quic_internal.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::net::testing {

namespace hostile_detail {

using detail::ConnectionImpl;

struct PacketWriter {
    std::shared_ptr<ConnectionImpl> impl;
    std::array<std::uint8_t, 65536> packet{};
    asio::steady_timer pause;
    std::uint64_t packets = 0;

    explicit PacketWriter(std::shared_ptr<ConnectionImpl> connection)
        : impl(std::move(connection)), pause(impl->strand()) {}

    bool open() const { return !impl->snapshot().reason; }
    std::size_t room() const { return std::min(packet.size(), ngtcp2_conn_get_max_tx_udp_payload_size(impl->conn)); }
    void send(ngtcp2_ssize n, const ngtcp2_path& path, ngtcp2_tstamp ts) {
        impl->send({packet.data(), static_cast<std::size_t>(n)}, path);
        ngtcp2_conn_update_pkt_tx_time(impl->conn, ts);
        ++packets;
    }
    // Ends the packet being filled, if any: ngtcp2 keeps writing into our
    // buffer until it is told there is no more.
    void finish() {
        if (!open()) return;
        const auto ts = detail::now_ts();
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info info{};
        auto n = ngtcp2_conn_writev_stream(impl->conn, &ps.path, &info, packet.data(), room(), nullptr, 0, -1, nullptr,
                                           0, ts);
        if (n > 0) send(n, ps.path, ts);
    }
    // Lets acknowledgements and timers in: every packet run, and whenever
    // congestion control or pacing holds the next packet back.
    asio::awaitable<void> breathe(std::chrono::microseconds wait) {
        pause.expires_after(wait);
        asio::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
};

inline asio::awaitable<std::uint64_t> one_byte_frames(std::shared_ptr<ConnectionImpl> impl, std::uint64_t total,
                                                      Bytes first_stream) {
    PacketWriter writer(std::move(impl));
    ngtcp2_conn* conn = writer.impl->conn;
    if (!first_stream.empty()) {
        std::int64_t first = -1;
        if (ngtcp2_conn_open_bidi_stream(conn, &first, nullptr) != 0) co_return 0;
        const auto ts = detail::now_ts();
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info info{};
        ngtcp2_vec vec{first_stream.data(), first_stream.size()};
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, writer.packet.data(), writer.room(), nullptr, 0,
                                           first, &vec, 1, ts);
        if (n > 0) writer.send(n, ps.path, ts);
    }
    std::uint8_t byte = 'q';
    std::uint64_t sent = 0;
    std::int64_t stream = -1;
    int blocked_in_a_row = 0;
    while (sent < total && writer.open()) {
        const auto ts = detail::now_ts();
        if (stream < 0 && ngtcp2_conn_open_bidi_stream(conn, &stream, nullptr) != 0) break;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info info{};
        ngtcp2_vec vec{&byte, 1};
        ngtcp2_ssize written = -1;
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, writer.packet.data(), writer.room(), &written,
                                           NGTCP2_WRITE_STREAM_FLAG_MORE, stream, &vec, 1, ts);
        if (n == NGTCP2_ERR_WRITE_MORE) {
            sent += static_cast<std::uint64_t>(std::max<ngtcp2_ssize>(written, 0));
            blocked_in_a_row = 0;
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            // This stream's window is full (or the connection's): the packet
            // goes as it is, and a new stream takes over.
            writer.finish();
            stream = -1;
            if (++blocked_in_a_row > 2) break;  // the connection's window is full
            continue;
        }
        if (n < 0) break;
        if (written > 0) sent += static_cast<std::uint64_t>(written);
        if (n == 0) {
            co_await writer.breathe(std::chrono::microseconds(500));
            continue;
        }
        writer.send(n, ps.path, ts);
        if (writer.packets % 32 == 0) co_await writer.breathe(std::chrono::microseconds(0));
    }
    writer.finish();
    writer.impl->schedule_write();
    co_return sent;
}

inline asio::awaitable<std::uint64_t> tiny_datagrams(std::shared_ptr<ConnectionImpl> impl, std::uint64_t count,
                                                     std::size_t size) {
    PacketWriter writer(std::move(impl));
    ngtcp2_conn* conn = writer.impl->conn;
    const std::array<std::uint8_t, 16> payload{};
    std::uint64_t sent = 0;
    while (sent < count && writer.open()) {
        const auto ts = detail::now_ts();
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info info{};
        ngtcp2_vec vec{const_cast<std::uint8_t*>(payload.data()), std::min(size, payload.size())};
        int accepted = 0;
        auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &info, writer.packet.data(), writer.room(), &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, sent, &vec, size == 0 ? 0 : 1, ts);
        if (accepted) ++sent;
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n < 0) break;
        if (n == 0) {
            co_await writer.breathe(std::chrono::microseconds(500));
            continue;
        }
        writer.send(n, ps.path, ts);
        if (writer.packets % 32 == 0) co_await writer.breathe(std::chrono::microseconds(0));
    }
    writer.finish();
    writer.impl->schedule_write();
    co_return sent;
}

}  // namespace hostile_detail

// Writes `total` bytes as one-byte STREAM frames on new bidirectional
// streams, each stream until its window is full; returns the bytes sent,
// fewer when the connection's window filled first or it ended. With
// `first_stream`, a stream carrying those bytes (in one frame) comes first.
inline asio::awaitable<std::uint64_t> send_one_byte_frames(Connection connection, std::uint64_t total,
                                                           Bytes first_stream = {}) {
    auto impl = detail::ConnectionImpl::handle_of(connection)->impl;
    auto op = hostile_detail::one_byte_frames(impl, total, std::move(first_stream));
    auto spawned = asio::co_spawn(impl->strand(), std::move(op), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

// Sends `count` datagrams of `size` bytes (at most 16, zeros); returns how
// many went out before the connection ended.
inline asio::awaitable<std::uint64_t> send_tiny_datagrams(Connection connection, std::uint64_t count,
                                                          std::size_t size) {
    auto impl = detail::ConnectionImpl::handle_of(connection)->impl;
    auto op = hostile_detail::tiny_datagrams(impl, count, size);
    auto spawned = asio::co_spawn(impl->strand(), std::move(op), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

}  // namespace qv::net::testing
