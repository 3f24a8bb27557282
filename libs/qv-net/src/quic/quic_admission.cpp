#include "quic_admission.hpp"

#include "qv/net/address.hpp"
#include "qv/net/close_codes.hpp"

namespace qv::net::detail {

Admission admission_for(const WaitingCounts& counts, const AdmissionLimits& limits, bool per_source, double draw) {
    if (counts.all >= limits.waiting) return Admission::refuse;
    if (per_source && (counts.address >= limits.per_address || counts.network >= limits.per_network)) {
        return Admission::refuse;
    }
    if (counts.all < limits.drop_start) return Admission::admit;
    const double filled =
        static_cast<double>(counts.all - limits.drop_start) / static_cast<double>(limits.waiting - limits.drop_start);
    const double chance = limits.drop_percent + (100.0 - limits.drop_percent) * filled;
    return draw < chance ? Admission::drop : Admission::admit;
}

bool ended_against_source(const CloseReason& reason) {
    if (reason.kind == CloseReason::Kind::EndpointClosed) return false;
    return !(reason.kind == CloseReason::Kind::Local &&
             (reason.code == close_code_busy || reason.code == close_code_bye));
}

}  // namespace qv::net::detail

namespace qv::net {

namespace {

// Loopback, private and link-local addresses: each a machine of a local network.
bool local_v4(const asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    return bytes[0] == 127 || bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) ||
           (bytes[0] == 192 && bytes[1] == 168) || (bytes[0] == 169 && bytes[1] == 254);
}

// Loopback, unique local (fc00::/7) and link-local (fe80::/10) addresses.
bool local_v6(const asio::ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    return address.is_loopback() || (bytes[0] & 0xfe) == 0xfc || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

// The address with all but its first `prefix_bytes` bytes cleared.
template <class Octets>
Octets leading(Octets bytes, std::size_t prefix_bytes) {
    for (std::size_t i = prefix_bytes; i < bytes.size(); ++i) bytes[i] = 0;
    return bytes;
}

}  // namespace

asio::ip::address network_of(const asio::ip::address& given) {
    // A dual-stack socket reports an IPv4 peer in IPv6 form, which counts as
    // IPv4.
    const auto address = unmapped(given);
    if (address.is_v4()) {
        const auto v4 = address.to_v4();
        return local_v4(v4) ? address : asio::ip::address(asio::ip::address_v4(leading(v4.to_bytes(), 3)));
    }
    const auto v6 = address.to_v6();
    return local_v6(v6) ? address : asio::ip::address(asio::ip::address_v6(leading(v6.to_bytes(), 8)));
}

}  // namespace qv::net
