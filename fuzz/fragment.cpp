// The header of every video datagram: a header read writes back to the same
// nine bytes, and the payload is the rest of the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "qv/proto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::proto;
    const std::span<const std::uint8_t> datagram(data, size);
    const auto header = FragmentHeader::parse(datagram);
    const auto payload = fragment_payload(datagram);
    if (!header) {
        qv::fuzz::check(size < fragment_header_size && payload.empty(), "only a short datagram has no header");
        return 0;
    }
    qv::fuzz::check(std::ranges::equal(header->encode(), datagram.first(fragment_header_size)),
                    "a header writes back to its bytes");
    qv::fuzz::check(payload.data() == data + fragment_header_size && payload.size() == size - fragment_header_size,
                    "the payload follows the header");
    return 0;
}
