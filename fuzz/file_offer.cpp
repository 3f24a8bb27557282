// The file offer at the front of a file stream from the peer: an offer read
// is exactly what the writer makes of its name and size, and never claims
// more bytes than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.hpp"
#include "qv/proto/file_offer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::proto;
    const std::span<const std::uint8_t> buffer(data, size);
    const auto parsed = parse_file_offer(buffer);
    const auto* offer = std::get_if<FileOffer>(&parsed);
    if (!offer) return 0;
    qv::fuzz::check(offer->consumed <= size && offer->consumed <= max_file_offer_size, "an offer lies in its buffer");
    qv::fuzz::check(offer->size <= max_offer_file_size, "an offered size is within bounds");
    const auto encoded = encode_file_offer(offer->name, offer->size);
    qv::fuzz::check(encoded.has_value(), "an offer read can be written");
    qv::fuzz::check(std::ranges::equal(*encoded, buffer.first(offer->consumed)), "an offer writes back to its bytes");
    return 0;
}
