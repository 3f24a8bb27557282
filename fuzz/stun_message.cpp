// STUN datagrams from anyone who can reach the punch socket: the reader stays
// inside the datagram and a mapped address comes only from a known family.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "qv/net/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = qv::net::parse_stun_message(std::span(data, size));
    if (!message) return 0;
    qv::fuzz::check(size >= 20, "a STUN message has its 20-byte header");
    if (message->mapped) {
        qv::fuzz::check(message->mapped->address().is_v4() || message->mapped->address().is_v6(), "an IP address");
    }
    return 0;
}
