// LAN discovery datagrams from anyone on the network: a message read writes
// back to text that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "qv/core/bytes.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/lan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::net;
    const auto message = parse_discovery_datagram(std::span(data, size));
    if (!message) return 0;
    qv::fuzz::check(!message->code.empty() && qv::is_valid_utf8(message->code), "a code is UTF-8 text");
    qv::fuzz::check(message->port != 0, "a port of 0 reads as absent");
    if (message->kind == discovery_reply && message->port) {
        const auto again =
            parse_discovery_datagram(qv::as_bytes(format_discovery_reply(message->code, *message->port)));
        qv::fuzz::check(again == message, "a reply writes back to itself");
    } else {
        qv::fuzz::check(message->kind == discovery_request || message->kind == discovery_reply, "a known kind");
        const auto again = parse_discovery_datagram(qv::as_bytes(format_discovery_request(message->code)));
        qv::fuzz::check(again && again->code == message->code && again->kind == discovery_request,
                        "a request writes back to its code");
    }
    return 0;
}
