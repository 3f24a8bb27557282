#include "qv/net/local_addresses.hpp"

#include <algorithm>

namespace qv::net {

std::vector<asio::ip::address_v4> private_ipv4_among(const std::vector<asio::ip::address>& addresses) {
    std::vector<asio::ip::address_v4> found;
    for (const auto& ip : addresses) {
        if (!ip.is_v4()) continue;
        const auto b = ip.to_v4().to_bytes();
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) {
            found.push_back(ip.to_v4());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::optional<asio::ip::address_v4> directed_broadcast(const asio::ip::address_v4& address, unsigned prefix_length) {
    // A /31 link and a single address have no host part to broadcast on.
    if (prefix_length >= 31) return std::nullopt;
    const std::uint32_t host_bits = prefix_length == 0 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> prefix_length;
    return asio::ip::address_v4(address.to_uint() | host_bits);
}

std::vector<asio::ip::address_v4> local_private_ipv4() { return private_ipv4_among(local_addresses()); }

std::optional<asio::ip::address_v6> first_global_ipv6(const std::vector<asio::ip::address>& addresses) {
    for (const auto& ip : addresses) {
        if (ip.is_v6() && (ip.to_v6().to_bytes()[0] & 0xE0) == 0x20) return ip.to_v6();
    }
    return std::nullopt;
}

}  // namespace qv::net
