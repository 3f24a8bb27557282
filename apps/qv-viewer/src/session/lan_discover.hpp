#pragma once
// Finding a host on the local network by its connection code: the request
// "QVD1 <code>" goes as a broadcast to the responder's ports 47601-47610, and
// the first host that answers for exactly this code wins.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/error.hpp"

namespace qv::viewer {

// Where one search sends its request, each destination at each port.
struct LanProbe {
    std::vector<asio::ip::address_v4> destinations;
    std::vector<std::uint16_t> ports;
};

// 255.255.255.255 and the directed broadcast of every IPv4 interface (a
// machine with a VPN adapter routes the limited broadcast out of only one of
// them), at each port of the responder's range.
LanProbe default_lan_probe();

// Whether a received datagram is the answer to a search for `code` (the
// normalised code), and where that host's QUIC endpoint is: the reply's port,
// else the port the datagram came from. Codes are compared exactly after
// normalising the reply's: the alphabet holds both "k" and "K".
std::optional<asio::ip::udp::endpoint> lan_reply_address(std::string_view datagram, std::string_view code,
                                                         const asio::ip::udp::endpoint& sender);

// Blocks the calling thread for at most about `wait`. Nothing when no host
// answered for the code in time; an error when the socket could not be made
// or a receive failed for another reason than a foreign datagram.
Result<std::optional<asio::ip::udp::endpoint>> lan_discover(std::string_view code, std::chrono::milliseconds wait,
                                                            const LanProbe& probe = default_lan_probe());

}  // namespace qv::viewer
