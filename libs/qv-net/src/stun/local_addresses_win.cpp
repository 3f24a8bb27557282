// Own addresses through GetAdaptersAddresses: the unicast addresses of adapters
// that are up, and the broadcast addresses of their IPv4 networks. Gateways,
// DHCP and DNS servers are not asked for.
#include "qv/net/local_addresses.hpp"

#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace qv::net {

namespace {

// The adapter list, or nothing; the list can grow between the size query and
// the call, and a few rounds settle it.
std::vector<unsigned char> adapter_list() {
    const ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int round = 0; round < 4 && status == ERROR_BUFFER_OVERFLOW; ++round) {
        buffer.resize(size);
        status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (status != NO_ERROR || buffer.empty()) buffer.clear();
    return buffer;
}

const IP_ADAPTER_ADDRESSES* first_adapter(const std::vector<unsigned char>& buffer) {
    return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

}  // namespace

std::vector<asio::ip::address> local_addresses() {
    std::vector<asio::ip::address> found;
    const auto buffer = adapter_list();
    for (auto* adapter = first_adapter(buffer); adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* sa = unicast->Address.lpSockaddr;
            if (sa == nullptr) continue;
            asio::ip::address ip;
            if (sa->sa_family == AF_INET) {
                std::array<unsigned char, 4> bytes;
                std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                ip = asio::ip::address_v4(bytes);
            } else if (sa->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
                std::array<unsigned char, 16> bytes;
                std::memcpy(bytes.data(), &in6->sin6_addr, 16);
                ip = asio::ip::address_v6(bytes, in6->sin6_scope_id);
            } else {
                continue;
            }
            if (std::find(found.begin(), found.end(), ip) == found.end()) found.push_back(ip);
        }
    }
    return found;
}

std::vector<asio::ip::address_v4> local_directed_broadcasts() {
    std::vector<asio::ip::address_v4> found;
    const auto buffer = adapter_list();
    for (auto* adapter = first_adapter(buffer); adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* sa = unicast->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            std::array<unsigned char, 4> bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
            const auto broadcast = directed_broadcast(asio::ip::address_v4(bytes), unicast->OnLinkPrefixLength);
            if (broadcast && std::find(found.begin(), found.end(), *broadcast) == found.end()) {
                found.push_back(*broadcast);
            }
        }
    }
    return found;
}

}  // namespace qv::net
