#pragma once
// Addresses as they are meant: a dual-stack socket reports an IPv4 peer as
// ::ffff:a.b.c.d, which compares and classifies as IPv6 unless unmapped.
#include <asio/ip/address.hpp>

namespace qv::net {

// The IPv4 address behind an IPv4-mapped IPv6 one; any other address as it is.
inline asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The network an address counts under, one rule for IPv4 and IPv6: a
// loopback, private (unique local) or link-local address is a network of its
// own, since on a local network every address is a machine; a public one
// counts under the block one subscriber is typically given, /24 for IPv4 and
// /64 for IPv6 (where one machine may pick any address of its /64).
asio::ip::address network_of(const asio::ip::address& address);

}  // namespace qv::net
