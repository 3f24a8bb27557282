/*
 * Reads the adapter table into a buffer, then computes a directed broadcast from each IPv4 unicast
 * address and its prefix length.
 */
#include "session/lan_interfaces.hpp"

// winsock2 before windows.h, and iphlpapi after both.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::viewer {

std::vector<asio::ip::address_v4> ipv4_broadcast_addresses() {
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    // The adapter records and the addresses they point to lie inside this buffer, so it must
    // outlive the walk.
    std::vector<std::uint8_t> buffer;
    // Starting as an overflow lets the loop make its first call.
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // After an overflow, size holds what the call asked for.
        buffer.resize(size);
        status = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (status != NO_ERROR) return {};
    std::vector<asio::ip::address_v4> found;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) continue;
            const ULONG prefix = unicast->OnLinkPrefixLength;
            // A prefix of 0 would also make the mask's shift 32, which is undefined for a 32-bit
            // value.
            if (prefix == 0 || prefix >= 31) continue;  // no broadcast on /31 and /32 links
            const std::uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
            const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
            const asio::ip::address_v4 broadcast((host & mask) | ~mask);
            // Two addresses in one subnet give the same broadcast.
            if (std::ranges::find(found, broadcast) == found.end()) found.push_back(broadcast);
        }
    }
    return found;
}

}  // namespace qv::viewer
