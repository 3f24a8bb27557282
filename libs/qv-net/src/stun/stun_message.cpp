// Binding requests and the reading of binding responses (RFC 5389).
#include <cstring>

#include "qv/net/stun.hpp"

namespace qv::net {

namespace {

constexpr std::uint16_t mapped_address_type = 0x0001;
constexpr std::uint16_t xor_mapped_address_type = 0x0020;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(read16(bytes, at)) << 16 | read16(bytes, at + 2);
}

// An address attribute's value; nothing when it is unusable.
std::optional<asio::ip::udp::endpoint> read_address(std::span<const std::uint8_t> value, bool xored,
                                                    const StunTransactionId& id) {
    if (value.size() < 4) return std::nullopt;
    const std::uint8_t family = value[1];
    std::uint16_t port = read16(value, 2);
    if (xored) port ^= static_cast<std::uint16_t>(stun_magic_cookie >> 16);
    if (family == 1 && value.size() >= 8) {
        std::array<unsigned char, 4> bytes;
        std::memcpy(bytes.data(), value.data() + 4, 4);
        if (xored) {
            for (int i = 0; i < 4; ++i) bytes[i] ^= static_cast<unsigned char>(stun_magic_cookie >> (24 - 8 * i));
        }
        return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), port);
    }
    if (family == 2 && value.size() >= 20) {
        std::array<unsigned char, 16> bytes;
        std::memcpy(bytes.data(), value.data() + 4, 16);
        if (xored) {
            for (int i = 0; i < 4; ++i) bytes[i] ^= static_cast<unsigned char>(stun_magic_cookie >> (24 - 8 * i));
            for (int i = 0; i < 12; ++i) bytes[4 + i] ^= id[i];
        }
        return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
    }
    return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& id) {
    std::array<std::uint8_t, 20> request{};
    request[0] = 0x00;
    request[1] = 0x01;
    // length 0: no attributes
    for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(stun_magic_cookie >> (24 - 8 * i));
    std::memcpy(request.data() + 8, id.data(), id.size());
    return request;
}

std::optional<StunMessage> parse_stun_message(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 20 || read32(datagram, 4) != stun_magic_cookie) return std::nullopt;
    StunMessage message;
    message.type = read16(datagram, 0);
    std::memcpy(message.id.data(), datagram.data() + 8, 12);
    const std::size_t end = std::min<std::size_t>(datagram.size(), 20 + std::size_t{read16(datagram, 2)});

    std::optional<asio::ip::udp::endpoint> mapped;
    std::optional<asio::ip::udp::endpoint> xor_mapped;
    std::size_t at = 20;
    while (end >= at + 4) {
        const std::uint16_t type = read16(datagram, at);
        const std::size_t length = read16(datagram, at + 2);
        const std::size_t value_at = at + 4;
        if (value_at + length > end) break;
        const auto value = datagram.subspan(value_at, length);
        // A repeated attribute: the last occurrence decides, an unusable one clears.
        if (type == mapped_address_type) mapped = read_address(value, false, message.id);
        if (type == xor_mapped_address_type) xor_mapped = read_address(value, true, message.id);
        at = value_at + (length + 3) / 4 * 4;
    }
    message.mapped = xor_mapped ? xor_mapped : mapped;
    return message;
}

}  // namespace qv::net
