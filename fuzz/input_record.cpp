// The viewer's input records as the host decodes them: every record taken
// writes back to exactly its bytes (a pressed button as 1), and decoding
// stops only at the end, at an incomplete record or at an invalid one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.hpp"
#include "qv/proto/input_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::proto;
    const std::span<const std::uint8_t> input(data, size);
    std::size_t offset = 0;
    for (;;) {
        const InputParse parsed = decode_input_record(input.subspan(offset));
        if (const auto* decoded = std::get_if<DecodedInput>(&parsed)) {
            const qv::Bytes written = encode_input_record(decoded->record);
            qv::fuzz::check(written.size() == decoded->consumed, "a record's size is what it writes");
            qv::fuzz::check(decoded->consumed <= input.size() - offset, "a record lies within the input");
            qv::Bytes original(input.begin() + static_cast<std::ptrdiff_t>(offset),
                               input.begin() + static_cast<std::ptrdiff_t>(offset + decoded->consumed));
            if (original[0] == input_kind_mouse_button && original[2] != 0) original[2] = 1;
            qv::fuzz::check(std::ranges::equal(written, original), "a record writes back to its bytes");
            offset += decoded->consumed;
            continue;
        }
        if (std::holds_alternative<NeedMore>(parsed)) {
            qv::fuzz::check(input.size() - offset < 5, "only a short tail waits for more");
        } else {
            qv::fuzz::check(!std::get<InvalidInput>(parsed).reason().empty(), "an invalid record says why");
        }
        break;
    }
    return 0;
}
