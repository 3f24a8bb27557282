// The peer's candidates as the rendezvous and TCP simultaneous open read
// them, whatever their texts: the input is a run of candidates (a kind byte,
// an address of a length byte and that many bytes, a port of two bytes),
// added to the peer's lists 64 at a time. The lists kept stay capped and
// filtered, the TCP candidates read into addresses and ports without
// repeats, and the attempts planned from them aim only at what they name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "qv/net/punch.hpp"
#include "qv/net/tcppunch.hpp"
#include "rendezvous/peer_candidates.hpp"

namespace {

using namespace qv;
using qv::fuzz::check;

std::vector<net::Candidate> candidates_of(std::span<const std::uint8_t> input) {
    static const char* const kinds[] = {"host", "srflx", "tcp-host", "tcp-srflx", "tcp", "tc"};
    std::vector<net::Candidate> list;
    std::size_t at = 0;
    while (at + 2 <= input.size()) {
        const std::string kind = kinds[input[at] % std::size(kinds)];
        const std::size_t length = std::min<std::size_t>(input[at + 1], input.size() - at - 2);
        std::string addr(reinterpret_cast<const char*>(input.data() + at + 2), length);
        at += 2 + length;
        std::uint16_t port = 0;
        if (at + 2 <= input.size()) port = static_cast<std::uint16_t>(input[at] | input[at + 1] << 8);
        at += 2;
        list.push_back({kind, std::move(addr), port, 0});
    }
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto list = candidates_of(std::span(data, size));

    signal::detail::PeerCandidates peer;
    for (std::size_t at = 0; at < list.size(); at += 64) {
        const auto end = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + 64));
        peer.add(std::vector<net::Candidate>(list.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
    check(peer.tcp.size() <= net::max_peer_tcp_candidates, "at most 16 TCP candidates are kept");
    std::set<std::pair<std::string, std::uint16_t>> kept;
    for (const auto& candidate : peer.tcp) {
        const auto address = net::parse_candidate_address(candidate.addr);
        check(address && net::is_punch_target({*address, candidate.port}, {}), "a kept TCP candidate is usable");
        check(kept.emplace(address->to_string(), candidate.port).second, "a TCP candidate is kept once");
    }

    const std::vector<asio::ip::address_v4> own{asio::ip::make_address_v4("10.255.255.255")};
    const auto targets = signal::detail::punch_targets(peer.udp, own);
    check(targets.size() <= net::max_punch_targets, "at most 16 punch targets");
    for (const auto& target : targets) check(net::is_punch_target(target, own), "every target passes the filter");

    // Read uncapped, as the plan's own input may be: each address and port once.
    const auto tcp = net::parse_peer_tcp_candidates(list);
    std::set<asio::ip::address_v4> addresses;
    for (const auto& address : tcp.public_addresses) check(addresses.insert(address).second, "an address once");
    for (const auto& address : tcp.private_addresses) check(addresses.insert(address).second, "an address once");
    check(std::ranges::adjacent_find(tcp.ports) == tcp.ports.end() && std::ranges::is_sorted(tcp.ports),
          "ports ascending, each once");
    for (std::uint16_t count = 1; count <= 4; ++count) {
        std::vector<std::uint16_t> ours;
        for (std::uint16_t i = 0; i < count; ++i) ours.push_back(static_cast<std::uint16_t>(48220 + i));
        const auto plan = net::plan_tcp_attempts(ours, tcp);
        check(plan.size() <= ours.size(), "one attempt per local port at most");
        for (const auto& attempt : plan) {
            check(addresses.contains(attempt.peer.address().to_v4()), "an attempt aims at a named address");
            check(std::ranges::binary_search(tcp.ports, attempt.peer.port()), "an attempt aims at a named port");
        }
    }
    return 0;
}
