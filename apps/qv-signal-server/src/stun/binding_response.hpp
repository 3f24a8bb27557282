#pragma once
// The answer to a STUN Binding request (RFC 5389): a Binding success response
// with the request's transaction id and the source's address as
// XOR-MAPPED-ADDRESS, the attribute the clients read first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/ip/udp.hpp>

namespace qv::signal_server {

struct StunAnswer {
    std::array<std::uint8_t, 44> bytes{};  // 20-byte header + XOR-MAPPED-ADDRESS of IPv4 (12) or IPv6 (24)
    std::size_t size = 0;
    std::span<const std::uint8_t> view() const { return std::span(bytes).first(size); }
};

// Nothing unless `datagram` is a well-formed Binding request: type 0x0001,
// the magic cookie, a length that is a multiple of 4 and matches the datagram
// exactly, and attributes that fill it exactly (each padded to 4 bytes). The
// attributes are not read. Nothing either when the answer would be more than
// `growth` bytes longer than the request, or when the source's port is 0.
// An IPv4 address in IPv6 form (a dual-stack socket's view of an IPv4 peer)
// is answered as IPv4.
std::optional<StunAnswer> binding_response(std::span<const std::uint8_t> datagram,
                                           const asio::ip::udp::endpoint& source, std::size_t growth);

}  // namespace qv::signal_server
