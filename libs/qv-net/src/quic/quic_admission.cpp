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

namespace {

bool own_network_v4(const asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    return bytes[0] == 127 || bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) ||
           (bytes[0] == 192 && bytes[1] == 168) || (bytes[0] == 169 && bytes[1] == 254);
}

asio::ip::address network_v4(const asio::ip::address_v4& address) {
    if (own_network_v4(address)) return address;
    auto bytes = address.to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes);
}

}  // namespace

asio::ip::address network_of(const asio::ip::address& given) {
    const auto address = unmapped(given);
    if (address.is_v4()) return network_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_loopback()) return address;
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes);
}

bool ended_against_source(const CloseReason& reason) {
    if (reason.kind == CloseReason::Kind::EndpointClosed) return false;
    return !(reason.kind == CloseReason::Kind::Local &&
             (reason.code == close_code_busy || reason.code == close_code_bye));
}

}  // namespace qv::net::detail
