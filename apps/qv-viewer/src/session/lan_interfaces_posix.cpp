/*
 * Walks the system's interface list once and collects the broadcast address reported for each
 * usable IPv4 interface, so no netmask arithmetic is needed.
 */
#include "session/lan_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace qv::viewer {

std::vector<asio::ip::address_v4> ipv4_broadcast_addresses() {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) return {};
    // Frees the whole list on return; the addresses are copied out by value before that.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(first, freeifaddrs);
    std::vector<asio::ip::address_v4> found;
    for (const ifaddrs* item = first; item != nullptr; item = item->ifa_next) {
        const unsigned flags = item->ifa_flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST)) continue;
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
        if (item->ifa_broadaddr == nullptr || item->ifa_broadaddr->sa_family != AF_INET) continue;
        const auto* broadcast = reinterpret_cast<const sockaddr_in*>(item->ifa_broadaddr);
        // The sockaddr holds network byte order, while address_v4 takes an integer in host order.
        const asio::ip::address_v4 address(ntohl(broadcast->sin_addr.s_addr));
        if (address.is_unspecified() || address == asio::ip::address_v4::broadcast()) continue;
        if (std::ranges::find(found, address) == found.end()) found.push_back(address);
    }
    return found;
}

}  // namespace qv::viewer
