// Signalling lines as a rendezvous takes them while it waits for the peer's
// candidates, and as TCP simultaneous open sees them: whatever the peer and
// the server send, the candidates kept stay capped, a relay token held is a
// usable one, a bye is told as a bye, and the punch targets and TCP attempts
// made of the candidates are ones the filters allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.hpp"
#include "peer_stream.hpp"
#include "qv/net/punch.hpp"
#include "qv/net/tcppunch.hpp"
#include "qv/signal/rendezvous.hpp"
#include "rendezvous/peer_candidates.hpp"
#include "rendezvous/signal_reads.hpp"

namespace {

using namespace qv;
using qv::fuzz::check;

asio::awaitable<void> dispatch_all(ByteStream& stream) {
    signal::SignalReader reader(stream);
    signal::detail::CandidateWait wait;
    std::vector<net::Candidate> punch_wait;  // what tcp_punch's own wait keeps
    for (;;) {
        auto next = co_await reader.read_signal();
        if (!next || !*next) break;
        const signal::Signal message = std::move(**next);
        const bool bye = std::holds_alternative<signal::Bye>(message);
        const auto read = signal::detail::punch_read_of(
            signal::detail::TimedRead{signal::detail::TimedRead::Kind::Message, message, {}});
        check((read.kind == net::TcpPunchSignalling::Read::Kind::Bye) == bye, "tcp_punch tells a bye as a bye");
        if (read.kind == net::TcpPunchSignalling::Read::Kind::Candidates) {
            net::keep_peer_tcp_candidates(punch_wait, read.candidates);
        }
        check(punch_wait.size() <= net::max_peer_tcp_candidates, "tcp_punch keeps at most 16 candidates");
        check(wait.take(message).has_value() == bye, "the candidate wait tells a bye as a bye");
        check(wait.peer.tcp.size() <= net::max_peer_tcp_candidates, "the rendezvous keeps at most 16 TCP candidates");
        check(!wait.relay_token || signal::usable_relay_token(*wait.relay_token), "only a usable token is held");
    }

    const std::vector<asio::ip::address_v4> own{asio::ip::make_address_v4("192.168.1.255")};
    const auto targets = signal::detail::punch_targets(wait.peer.udp, own);
    check(targets.size() <= net::max_punch_targets, "at most 16 punch targets");
    for (const auto& target : targets) check(net::is_punch_target(target, own), "every target passes the filter");

    const auto peer = net::parse_peer_tcp_candidates(wait.peer.tcp);
    const std::vector<std::uint16_t> ours{48220, 48221, 48222, 48223};
    for (const auto& attempt : net::plan_tcp_attempts(ours, peer)) {
        const auto address = attempt.peer.address().to_v4();
        check(std::ranges::count(peer.public_addresses, address) + std::ranges::count(peer.private_addresses, address) ==
                  1,
              "an attempt aims at an address the peer named, kept once");
        check(std::ranges::binary_search(peer.ports, attempt.peer.port()), "an attempt aims at a port the peer named");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    qv::testing::run_task(dispatch_all(stream.ours()));
    return 0;
}
