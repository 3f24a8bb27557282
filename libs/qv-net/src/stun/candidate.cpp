#include "qv/net/candidate.hpp"

#include <algorithm>

namespace qv::net {

namespace {

struct KindInfo {
    std::string_view text;
    std::uint32_t type_preference;
};

constexpr KindInfo kinds[] = {{"host", 126}, {"prflx", 110}, {"srflx", 100}, {"predicted", 90}, {"relay", 0}};

std::uint32_t local_preference(const asio::ip::address& ip) {
    if (ip.is_v6()) return 65535;
    const auto b = ip.to_v4().to_bytes();
    const bool private_or_loopback = b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                                     (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    return private_or_loopback ? 60000 : 50000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<asio::ip::address_v4> parse_candidate_ipv4(std::string_view text) {
    asio::ip::address_v4::bytes_type bytes{};
    std::size_t part = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = at;
        while (end < text.size() && is_digit(text[end])) ++end;
        const auto digits = text.substr(at, end - at);
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
        bytes[part++] = static_cast<unsigned char>(value);
        if (part == 4) return end == text.size() ? std::optional(asio::ip::address_v4(bytes)) : std::nullopt;
        if (end == text.size() || text[end] != '.') return std::nullopt;
        at = end + 1;
    }
}

std::optional<asio::ip::address> parse_candidate_address(std::string_view text) {
    if (const auto v4 = parse_candidate_ipv4(text)) return asio::ip::address(*v4);
    // IPv6: hex digits and colons, with a dotted IPv4 tail at most; anything
    // else (brackets, a zone, white space) is refused before the system's
    // parser, which differs between platforms, sees the text.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    const auto last_colon = text.rfind(':');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':' || is_hex_digit(c)) continue;
        if (c == '.' && i > last_colon) continue;
        return std::nullopt;
    }
    const auto tail = text.substr(last_colon + 1);
    if (tail.find('.') != std::string_view::npos && !parse_candidate_ipv4(tail)) return std::nullopt;
    asio::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
}

std::string_view candidate_kind_text(CandidateKind kind) { return kinds[static_cast<int>(kind)].text; }

std::uint32_t candidate_priority(CandidateKind kind, const asio::ip::address& ip) {
    return kinds[static_cast<int>(kind)].type_preference << 24 | local_preference(ip) << 8 | 255;
}

std::string candidate_address_text(const asio::ip::address& ip) {
    if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        return v6.to_string();
    }
    return ip.to_string();
}

Candidate make_candidate(CandidateKind kind, const asio::ip::address& ip, std::uint16_t port) {
    return Candidate{std::string(candidate_kind_text(kind)), candidate_address_text(ip), port,
                     candidate_priority(kind, ip)};
}

std::vector<Candidate> sort_dedup_candidates(std::vector<Candidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.prio > b.prio; });
    std::vector<Candidate> kept;
    kept.reserve(candidates.size());
    for (auto& candidate : candidates) {
        if (!kept.empty() && kept.back().addr == candidate.addr && kept.back().port == candidate.port) continue;
        kept.push_back(std::move(candidate));
    }
    return kept;
}

SplitCandidates split_candidates(const std::vector<Candidate>& candidates) {
    SplitCandidates split;
    for (const auto& candidate : candidates) {
        if (candidate.kind.size() >= 3 && candidate.kind.starts_with("tcp")) {
            split.tcp.push_back(candidate);
        } else {
            split.udp.push_back(candidate);
        }
    }
    return split;
}

}  // namespace qv::net
