#include "stun/binding_response.hpp"

#include <algorithm>

#include "qv/core/bytes.hpp"
#include "qv/net/address.hpp"
#include "qv/net/stun.hpp"

namespace qv::signal_server {

namespace {

constexpr std::size_t header_size = 20;
constexpr std::uint16_t xor_mapped_address_type = 0x0020;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) { return get_u16_be(bytes.subspan(at)); }

void write16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// The attributes fill the message exactly, each value padded to 4 bytes.
bool attributes_fit(std::span<const std::uint8_t> attributes) {
    std::size_t at = 0;
    while (at < attributes.size()) {
        if (attributes.size() - at < 4) return false;
        const std::size_t padded = (std::size_t{read16(attributes, at + 2)} + 3) / 4 * 4;
        if (padded > attributes.size() - at - 4) return false;
        at += 4 + padded;
    }
    return true;
}

}  // namespace

std::optional<StunAnswer> binding_response(std::span<const std::uint8_t> datagram,
                                           const asio::ip::udp::endpoint& source, std::size_t growth) {
    using qv::net::stun_magic_cookie;
    if (datagram.size() < header_size) return std::nullopt;
    if (read16(datagram, 0) != qv::net::stun_binding_request_type) return std::nullopt;
    if (get_u32_be(datagram.subspan(4)) != stun_magic_cookie) return std::nullopt;
    const std::size_t length = read16(datagram, 2);
    if (length % 4 != 0 || header_size + length != datagram.size()) return std::nullopt;
    if (!attributes_fit(datagram.subspan(header_size))) return std::nullopt;
    if (source.port() == 0) return std::nullopt;

    const auto address = qv::net::unmapped(source.address());
    const std::size_t value_size = address.is_v4() ? 8 : 20;
    StunAnswer answer;
    answer.size = header_size + 4 + value_size;
    // Never much more than the request: the source may be forged, and the
    // answer must not be worth provoking.
    if (answer.size > datagram.size() + growth) return std::nullopt;

    std::uint8_t* out = answer.bytes.data();
    write16(out, qv::net::stun_binding_success_type);
    write16(out + 2, static_cast<std::uint16_t>(4 + value_size));
    std::copy_n(datagram.begin() + 4, 16, out + 4);  // magic cookie and transaction id

    std::uint8_t* attribute = out + header_size;
    write16(attribute, xor_mapped_address_type);
    write16(attribute + 2, static_cast<std::uint16_t>(value_size));
    attribute[4] = 0;
    attribute[5] = address.is_v4() ? 1 : 2;
    write16(attribute + 6, static_cast<std::uint16_t>(source.port() ^ (stun_magic_cookie >> 16)));
    // The address XORed with the cookie, and for IPv6 then with the transaction id:
    // the header's bytes 4 to 19 in that order.
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) attribute[8 + i] = bytes[i] ^ out[4 + i];
    } else {
        const auto bytes = address.to_v6().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) attribute[8 + i] = bytes[i] ^ out[4 + i];
    }
    return answer;
}

}  // namespace qv::signal_server
