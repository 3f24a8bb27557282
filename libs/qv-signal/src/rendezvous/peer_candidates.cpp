#include "peer_candidates.hpp"

#include "qv/net/punch.hpp"
#include "qv/net/tcppunch.hpp"
#include "qv/signal/rendezvous.hpp"

namespace qv::signal::detail {

void PeerCandidates::add(const std::vector<net::Candidate>& list) {
    auto split = net::split_candidates(list);
    udp.insert(udp.end(), split.udp.begin(), split.udp.end());
    net::keep_peer_tcp_candidates(tcp, split.tcp);
}

std::optional<std::string> CandidateWait::take(const Signal& message) {
    if (const auto* session = std::get_if<Session>(&message)) peer.add(session->peer);
    if (const auto* list = std::get_if<Candidates>(&message)) peer.add(list->list);
    if (const auto* relay = std::get_if<Relay>(&message)) {
        if (allow_relay && usable_relay_token(relay->token)) relay_token = relay->token;
    }
    if (const auto* bye = std::get_if<Bye>(&message)) return bye->reason;
    return std::nullopt;
}

std::vector<asio::ip::udp::endpoint> punch_targets(const std::vector<net::Candidate>& candidates,
                                                   std::span<const asio::ip::address_v4> own_broadcasts) {
    std::vector<asio::ip::udp::endpoint> parsed;
    for (const auto& candidate : candidates) {
        if (const auto ip = net::parse_candidate_address(candidate.addr)) parsed.emplace_back(*ip, candidate.port);
    }
    return net::usable_punch_targets(parsed, own_broadcasts);
}

}  // namespace qv::signal::detail
