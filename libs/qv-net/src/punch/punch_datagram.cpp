// Probe and reply texts, and reading a received datagram as one of them.
#include <algorithm>
#include <string_view>
#include <vector>

#include "qv/auth/hex.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/punch.hpp"

namespace qv::net {

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_exactly(std::string_view text) {
    auto bytes = from_hex(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) { return auth::hex_encode(bytes); }
std::optional<Bytes> from_hex(std::string_view text) { return auth::hex_decode(text); }

std::string punch_probe_text(const PunchToken& token, const PunchNonce& nonce) {
    return "QVP1 " + to_hex(token) + " " + to_hex(nonce);
}

std::string punch_reply_text(const PunchNonce& nonce) { return "QVP2 " + to_hex(nonce); }

PunchDatagram parse_punch_datagram(std::span<const std::uint8_t> bytes) {
    PunchDatagram datagram;
    if (bytes.size() > max_punch_datagram) return datagram;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) return datagram;
    const auto fields = split_white_space(text);
    if (fields.size() == 3 && fields[0] == "QVP1") {
        auto token = hex_exactly<8>(fields[1]);
        auto nonce = hex_exactly<4>(fields[2]);
        if (!token || !nonce) return datagram;
        datagram.kind = PunchDatagram::Kind::Probe;
        datagram.token = *token;
        datagram.nonce = *nonce;
    } else if (fields.size() == 2 && fields[0] == "QVP2") {
        auto nonce = hex_exactly<4>(fields[1]);
        if (!nonce) return datagram;
        datagram.kind = PunchDatagram::Kind::Reply;
        datagram.nonce = *nonce;
    }
    return datagram;
}

}  // namespace qv::net
