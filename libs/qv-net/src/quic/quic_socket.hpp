#pragma once
// The endpoint's UDP socket as the platform lets it move packets: several per
// system call where it can, one at a time where it cannot. One implementation
// file per platform; the endpoint code above it is the same everywhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/error.hpp"

namespace qv::net::detail {

// Non-blocking mode and the socket options every endpoint needs.
Result<void> prepare_endpoint_socket(asio::ip::udp::socket& socket);

struct ReceivedPacket {
    asio::ip::udp::endpoint from;
    std::span<std::uint8_t> data;
};

class PacketIo {
public:
    // Packets taken per receive call, and the most one send call carries.
    static constexpr std::size_t batch_packets = 64;
    // Room per received packet: our peers send at most 1452 bytes; longer
    // packets from anyone else are dropped as truncated.
    static constexpr std::size_t receive_slot = 2048;
    // The most bytes one send call carries (a UDP datagram's limit, with room
    // for headers), whatever the packet size.
    static constexpr std::size_t send_limit = 64512;

    explicit PacketIo(asio::ip::udp::socket& socket);
    ~PacketIo();
    PacketIo(const PacketIo&) = delete;
    PacketIo& operator=(const PacketIo&) = delete;

    // Resolves once a packet is waiting (or the socket failed).
    asio::awaitable<asio::error_code> wait_readable();
    // The packets waiting now, without blocking, up to batch_packets; the spans
    // stay valid until the next call. Empty with would_block when none wait.
    std::span<const ReceivedPacket> receive(asio::error_code& ec);

    // Sends packets laid end to end in `data` to one destination: each is
    // `segment` bytes except the last, which may be shorter. Returns the bytes
    // taken, whole packets only; fewer than all with would_block when the
    // socket is full. Any other failure loses the packets, as the network may.
    std::size_t send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment,
                     asio::error_code& ec);

    // Whether the kernel cuts one large send into the packets (segmentation
    // offload), found out at run time; off for good once the kernel refuses it.
    bool offload() const;
    // Sends one system call per batch of separate packets from now on.
    void disable_offload();

private:
    struct State;
    asio::ip::udp::socket& socket_;
    std::unique_ptr<State> state_;
};

}  // namespace qv::net::detail
