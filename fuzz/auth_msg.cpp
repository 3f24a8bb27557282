// The messages of the authentication exchange, read from a peer that has
// proved nothing yet: every message read must write back to text that reads
// as the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/auth/msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto msg = qv::auth::parse_auth_msg(body);
    if (!msg) return 0;
    const auto again = qv::auth::parse_auth_msg(qv::auth::encode_auth_msg(*msg));
    qv::fuzz::check(again.has_value() && *again == *msg, "an encoded message reads as itself");
    return 0;
}
