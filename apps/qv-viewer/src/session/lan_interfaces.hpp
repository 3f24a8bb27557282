#pragma once
// The IPv4 interfaces of this machine that can broadcast, as the addresses of
// their directed broadcasts (192.168.1.255 for 192.168.1.7/24).
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace qv::viewer {

// Interfaces that are up, not loopback, with an IPv4 address; each address
// once. Nothing when the system cannot list them.
std::vector<asio::ip::address_v4> ipv4_broadcast_addresses();

}  // namespace qv::viewer
