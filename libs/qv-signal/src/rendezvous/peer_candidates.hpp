#pragma once
// What a rendezvous keeps of the candidates the peer announces, and the UDP
// punch targets made of them.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "qv/net/candidate.hpp"
#include "qv/signal/wire.hpp"

namespace qv::signal::detail {

struct PeerCandidates {
    std::vector<net::Candidate> udp;
    std::vector<net::Candidate> tcp;

    // The UDP ones of one list are taken whole (the wait ends with the first
    // list that has any); the TCP ones are kept capped, since a peer may send
    // lists of nothing else for the whole wait.
    void add(const std::vector<net::Candidate>& list);
};

// The candidate wait's handling of one message: candidates are kept, a relay
// token is held (the latest usable one) when the relay is allowed, a bye ends
// the wait with its reason; anything else is dropped.
struct CandidateWait {
    PeerCandidates peer;
    std::optional<std::string> relay_token;
    bool allow_relay = true;

    // The reason of a bye; nothing for any other message.
    std::optional<std::string> take(const Signal& message);
    // The wait is over once the peer named a UDP candidate.
    bool done() const { return !peer.udp.empty(); }
};

// The peer's UDP candidates as punch targets: complete IP texts only, then
// the punch's own filter (no broadcast, also to our own networks given as
// `own_broadcasts`, no multicast or unspecified address; capped).
std::vector<asio::ip::udp::endpoint> punch_targets(const std::vector<net::Candidate>& candidates,
                                                   std::span<const asio::ip::address_v4> own_broadcasts);

}  // namespace qv::signal::detail
