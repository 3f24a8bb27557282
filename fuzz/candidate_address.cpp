// A peer's candidate address text (through the signalling server): what
// parses is a complete address whose own text, read again, names the same
// address, and an IPv4 reading agrees with the general one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/net/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = parse_candidate_address(text);
    const auto v4 = parse_candidate_ipv4(text);
    qv::fuzz::check(!v4 || (address && address->is_v4() && address->to_v4() == *v4),
                    "an IPv4 reading is the general reading");
    if (!address) return 0;
    if (address->is_v6()) qv::fuzz::check(address->to_v6().scope_id() == 0, "no zone is taken");
    const auto again = parse_candidate_address(address->to_string());
    qv::fuzz::check(again && *again == *address, "an address's own text reads back as itself");
    return 0;
}
