#pragma once
// The machine's own addresses, read from its network interfaces: unicast
// addresses only, so a gateway or DNS server on the LAN never becomes a
// candidate the peer would probe.
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>

namespace qv::net {

// Unicast addresses of the interfaces that are up, each once, in the order
// the system lists them.
std::vector<asio::ip::address> local_addresses();

// The directed broadcast addresses of the IPv4 interfaces that are up (the
// address with every host bit set), each once; none for /31 and /32 networks.
std::vector<asio::ip::address_v4> local_directed_broadcasts();
// The directed broadcast address of `address` on a network of `prefix_length` bits.
std::optional<asio::ip::address_v4> directed_broadcast(const asio::ip::address_v4& address,
                                                       unsigned prefix_length);

// IPv4 addresses in 10/8, 172.16/12 or 192.168/16, ascending, each once.
std::vector<asio::ip::address_v4> private_ipv4_among(const std::vector<asio::ip::address>& addresses);
std::vector<asio::ip::address_v4> local_private_ipv4();

// The first address in 2000::/3 (global unicast).
std::optional<asio::ip::address_v6> first_global_ipv6(const std::vector<asio::ip::address>& addresses);

}  // namespace qv::net
