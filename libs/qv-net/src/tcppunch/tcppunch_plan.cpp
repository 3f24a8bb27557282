// The parts of TCP simultaneous open that are plain functions: the port base,
// the ports we can bind, the peer's candidates kept and usable, the attempt
// plan and the path key.
#include <algorithm>
#include <unordered_set>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/net/punch.hpp"
#include "qv/net/tcppunch.hpp"
#include "tcp/tcp_stream.hpp"

namespace qv::net {

namespace {

constexpr std::uint32_t probe_range = 12;
constexpr std::size_t max_ports = 4;

bool is_private_v4(const asio::ip::address_v4& address) {
    const auto a = address.to_bytes();
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

bool is_tcp_kind(std::string_view kind) { return kind.size() >= 3 && kind.starts_with("tcp"); }

}  // namespace

cli::EnvSetting<std::uint16_t> tcp_port_base_setting(const cli::EnvSource& env) {
    constexpr const char* name = "QV_TCP_PORT_BASE";
    const auto text = cli::trimmed_value(env(name));
    if (!text) return {default_tcp_port_base, std::nullopt};
    if (const auto base = cli::read_port(*text)) return {*base, std::nullopt};
    return {default_tcp_port_base,
            cli::env_value_note(name, *text, "不是 1 到 65535 之间的端口",
                                fmt::format("TCP 打洞改从默认的 {} 端口开始", default_tcp_port_base))};
}

std::uint16_t last_probed_tcp_port(std::uint16_t base) {
    const std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{base} + probe_range - 1, 65534);
    return static_cast<std::uint16_t>(std::max<std::uint32_t>(base, last));
}

std::vector<std::uint16_t> probe_tcp_ports(std::uint16_t base) {
    std::vector<std::uint16_t> ports;
    const std::uint32_t last = last_probed_tcp_port(base);
    asio::io_context io;
    for (std::uint32_t port = base; port <= last && ports.size() < max_ports; ++port) {
        asio::ip::tcp::socket socket(io);
        asio::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) socket.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
        if (!ec) ports.push_back(static_cast<std::uint16_t>(port));
    }
    if (ports.empty()) ports.push_back(base);
    return ports;
}

void keep_peer_tcp_candidates(std::vector<Candidate>& kept, std::span<const Candidate> incoming) {
    for (const auto& candidate : incoming) {
        if (kept.size() >= max_peer_tcp_candidates) return;
        if (!is_tcp_kind(candidate.kind)) continue;
        const auto address = parse_candidate_address(candidate.addr);
        if (!address || !is_punch_target({*address, candidate.port}, {})) continue;
        const auto same = [&](const Candidate& other) {
            return other.port == candidate.port && parse_candidate_address(other.addr) == address;
        };
        if (std::none_of(kept.begin(), kept.end(), same)) kept.push_back(candidate);
    }
}

PeerTcpCandidates parse_peer_tcp_candidates(std::span<const Candidate> list) {
    PeerTcpCandidates peer;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& candidate : list) {
        if (!is_tcp_kind(candidate.kind)) continue;
        const auto address = parse_candidate_ipv4(candidate.addr);
        if (!address) continue;
        if (seen.insert(address->to_uint()).second) {
            (is_private_v4(*address) ? peer.private_addresses : peer.public_addresses).push_back(*address);
        }
        peer.ports.push_back(candidate.port);
    }
    std::sort(peer.ports.begin(), peer.ports.end());
    peer.ports.erase(std::unique(peer.ports.begin(), peer.ports.end()), peer.ports.end());
    return peer;
}

std::string join_addresses(std::span<const asio::ip::address_v4> addresses) {
    if (addresses.empty()) return "无";
    std::string text;
    for (const auto& address : addresses) text += (text.empty() ? "" : ",") + address.to_string();
    return text;
}

std::string join_ports(std::span<const std::uint16_t> ports) {
    std::string text;
    for (const auto port : ports) text += (text.empty() ? "" : ",") + std::to_string(port);
    return text;
}

std::vector<TcpAttempt> plan_tcp_attempts(std::span<const std::uint16_t> our_ports, const PeerTcpCandidates& peer) {
    std::vector<TcpAttempt> attempts;
    if (peer.ports.empty()) return attempts;
    const std::size_t n = our_ports.size();
    const std::size_t half = n - n / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& preferred = i < half ? peer.public_addresses : peer.private_addresses;
        const auto& fallback = i < half ? peer.private_addresses : peer.public_addresses;
        const auto& addresses = preferred.empty() ? fallback : preferred;
        if (addresses.empty()) continue;
        const auto peer_port = peer.ports[i % peer.ports.size()];
        attempts.push_back({our_ports[i], {addresses[i % addresses.size()], peer_port}});
    }
    return attempts;
}

std::string path_key(const asio::ip::tcp::socket& stream, const asio::ip::tcp::endpoint& peer) {
    asio::error_code ec;
    auto local = stream.local_endpoint(ec);
    if (ec) local = peer;
    const std::string a = detail::tcp_endpoint_text(local);
    const std::string b = detail::tcp_endpoint_text(peer);
    return a <= b ? a + "|" + b : b + "|" + a;
}

}  // namespace qv::net
