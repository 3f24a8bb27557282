// Punch probes and replies from anyone who can reach the punch socket: a
// datagram that reads as one writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.hpp"
#include "qv/net/punch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::net;
    const auto datagram = parse_punch_datagram(std::span(data, size));
    if (datagram.kind == PunchDatagram::Kind::Other) return 0;
    qv::fuzz::check(size <= max_punch_datagram, "nothing longer than 256 bytes is punch traffic");
    const std::string text = datagram.kind == PunchDatagram::Kind::Probe
                                 ? punch_probe_text(datagram.token, datagram.nonce)
                                 : punch_reply_text(datagram.nonce);
    const auto again = parse_punch_datagram(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    qv::fuzz::check(again.kind == datagram.kind && again.nonce == datagram.nonce &&
                        (datagram.kind != PunchDatagram::Kind::Probe || again.token == datagram.token),
                    "a probe or reply writes back to itself");
    return 0;
}
