#pragma once
// Gathering the candidates a peer announces: the punch socket's UDP candidates
// (own addresses, loopback, a global IPv6 address, the STUN mapping) and the
// TCP candidates of simultaneous open.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "qv/net/candidate.hpp"
#include "qv/net/stun.hpp"

namespace qv::net {

struct UdpCandidates {
    std::vector<Candidate> candidates;
    std::optional<asio::ip::address_v4> public_ipv4;
};

// Asks the STUN servers on `socket` (800 ms) and prints the mapping line.
UdpCandidates gather_udp_candidates(NativeSocket socket, std::uint16_t port,
                                    std::span<const asio::ip::udp::endpoint> stun_servers);

// The pure part: candidates from the own addresses and the STUN answers, and
// the progress line to print (`servers_asked` names how many were asked).
struct UdpGathering {
    UdpCandidates result;
    std::string progress_line;
};
UdpGathering udp_candidates_from(const std::vector<asio::ip::address>& own_addresses, std::uint16_t port,
                                 const std::vector<StunResponse>& answers, std::size_t servers_asked);

std::vector<Candidate> gather_tcp_candidates(const std::optional<asio::ip::address_v4>& public_ipv4,
                                             std::span<const std::uint16_t> ports);
std::vector<Candidate> tcp_candidates_from(const std::optional<asio::ip::address_v4>& public_ipv4,
                                           std::span<const std::uint16_t> ports,
                                           const std::vector<asio::ip::address_v4>& private_ipv4);

}  // namespace qv::net
