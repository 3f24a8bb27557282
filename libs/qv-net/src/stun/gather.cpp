#include "qv/net/gather.hpp"

#include <fmt/format.h>

#include "qv/net/local_addresses.hpp"
#include "qv/net/progress.hpp"

namespace qv::net {

namespace {

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", candidate_address_text(endpoint.address()), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

UdpGathering udp_candidates_from(const std::vector<asio::ip::address>& own_addresses, std::uint16_t port,
                                 const std::vector<StunResponse>& answers, std::size_t servers_asked) {
    UdpGathering gathering;
    auto& list = gathering.result.candidates;
    for (const auto& ip : private_ipv4_among(own_addresses)) {
        list.push_back(make_candidate(CandidateKind::host, ip, port));
    }
    list.push_back(make_candidate(CandidateKind::host, asio::ip::address_v4::loopback(), port));
    if (const auto v6 = first_global_ipv6(own_addresses)) {
        list.push_back(make_candidate(CandidateKind::host, *v6, port));
    }

    const StunResponse* chosen = nullptr;
    for (const auto& answer : answers) {
        if (answer.mapped.port() != 0) {
            chosen = &answer;
            break;
        }
    }
    if (chosen != nullptr) {
        list.push_back(make_candidate(CandidateKind::srflx, chosen->mapped.address(), chosen->mapped.port()));
        if (chosen->mapped.address().is_v4()) gathering.result.public_ipv4 = chosen->mapped.address().to_v4();
        gathering.progress_line =
            fmt::format("  STUN 映射：{}（{}；{} 个服务器响应）", endpoint_text(chosen->mapped),
                        std::chrono::duration_cast<std::chrono::milliseconds>(chosen->rtt).count(), answers.size());
    } else {
        gathering.progress_line =
            fmt::format("  STUN 无响应（{} 个服务器）—— 跨 NAT 可能不通，同网段/回环仍可", servers_asked);
    }
    list = sort_dedup_candidates(std::move(list));
    return gathering;
}

UdpCandidates gather_udp_candidates(NativeSocket socket, std::uint16_t port,
                                    std::span<const asio::ip::udp::endpoint> stun_servers) {
    const auto own = local_addresses();
    const auto answers = stun_query(socket, stun_servers, std::chrono::milliseconds(800));
    auto gathering = udp_candidates_from(own, port, answers, stun_servers.size());
    print_progress_line(gathering.progress_line);
    return std::move(gathering.result);
}

std::vector<Candidate> tcp_candidates_from(const std::optional<asio::ip::address_v4>& public_ipv4,
                                           std::span<const std::uint16_t> ports,
                                           const std::vector<asio::ip::address_v4>& private_ipv4) {
    std::vector<Candidate> list;
    if (public_ipv4) {
        for (const auto port : ports) list.push_back({"tcp-srflx", public_ipv4->to_string(), port, tcp_srflx_priority});
    }
    for (const auto& ip : private_ipv4) {
        for (const auto port : ports) list.push_back({"tcp-host", ip.to_string(), port, tcp_host_priority});
    }
    return list;
}

std::vector<Candidate> gather_tcp_candidates(const std::optional<asio::ip::address_v4>& public_ipv4,
                                             std::span<const std::uint16_t> ports) {
    return tcp_candidates_from(public_ipv4, ports, local_private_ipv4());
}

}  // namespace qv::net
