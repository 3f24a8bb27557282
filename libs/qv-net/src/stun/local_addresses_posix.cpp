// Own addresses through getifaddrs: the unicast addresses of interfaces that
// are up, and the broadcast addresses of their IPv4 networks.
#include "qv/net/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace qv::net {

std::vector<asio::ip::address> local_addresses() {
    std::vector<asio::ip::address> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
        asio::ip::address ip;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::array<unsigned char, 4> bytes;
            std::memcpy(bytes.data(), &in->sin_addr, 4);
            ip = asio::ip::address_v4(bytes);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::array<unsigned char, 16> bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, 16);
            ip = asio::ip::address_v6(bytes, in6->sin6_scope_id);
        } else {
            continue;
        }
        if (std::find(found.begin(), found.end(), ip) == found.end()) found.push_back(ip);
    }
    freeifaddrs(list);
    return found;
}

std::vector<asio::ip::address_v4> local_directed_broadcasts() {
    std::vector<asio::ip::address_v4> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
        if (entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        const auto prefix = static_cast<unsigned>(std::popcount(ntohl(mask->sin_addr.s_addr)));
        const auto broadcast = directed_broadcast(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), prefix);
        if (broadcast && std::find(found.begin(), found.end(), *broadcast) == found.end()) found.push_back(*broadcast);
    }
    freeifaddrs(list);
    return found;
}

}  // namespace qv::net
