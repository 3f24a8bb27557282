#pragma once
// Address candidates: where a peer may be reached, ranked so that the most
// direct path is tried first. Lists travel through the signalling server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

namespace qv::net {

struct Candidate {
    std::string kind;  // "host", "srflx", "tcp-host", "tcp-srflx"
    std::string addr;  // IP text without port or brackets
    std::uint16_t port = 0;
    std::uint32_t prio = 0;  // larger is better

    bool operator==(const Candidate&) const = default;
};

enum class CandidateKind : std::uint8_t { host = 0, prflx = 1, srflx = 2, predicted = 3, relay = 4 };

std::string_view candidate_kind_text(CandidateKind kind);

// Type preference << 24 | local preference << 8 | 255.
std::uint32_t candidate_priority(CandidateKind kind, const asio::ip::address& ip);

inline constexpr std::uint32_t tcp_host_priority = 0x7EEA60FF;
inline constexpr std::uint32_t tcp_srflx_priority = 0x64C350FF;

Candidate make_candidate(CandidateKind kind, const asio::ip::address& ip, std::uint16_t port);

// Highest priority first (stable); a candidate equal in address and port to
// the one kept just before it is dropped.
std::vector<Candidate> sort_dedup_candidates(std::vector<Candidate> candidates);

struct SplitCandidates {
    std::vector<Candidate> udp;
    std::vector<Candidate> tcp;
};

// Kinds of three or more bytes beginning with "tcp" go to the TCP list.
SplitCandidates split_candidates(const std::vector<Candidate>& candidates);

// IP text as candidates carry it: IPv6 compressed, without a zone.
std::string candidate_address_text(const asio::ip::address& ip);

// A peer's candidate address read the same way on every platform: a complete
// dotted-decimal IPv4 address (four parts of 0 to 255, no leading zeros) or a
// complete IPv6 text. Brackets, ports, zones, white space, host names and the
// short IPv4 forms that the Windows parser accepts ("10.1" for 10.0.0.1) are
// refused.
std::optional<asio::ip::address> parse_candidate_address(std::string_view text);
std::optional<asio::ip::address_v4> parse_candidate_ipv4(std::string_view text);

}  // namespace qv::net
